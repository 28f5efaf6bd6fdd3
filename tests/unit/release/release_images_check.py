"""Reads back the images the image step of a generate job makes, with readers
written from the published layouts (struct, zlib, lzma, zipfile, the UBI
reader of the tools' checks), never with the generator's own code."""
import io
import json
import lzma
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile
import zlib

import ubi_check

RUNNER = os.environ.get("IMAGE_RUNNER", "")
MAKE_TREE = os.environ.get("MAKE_TREE", "")
UBI_SEQUENCE = 0x4B595855


class Generated:
    def __init__(self, completed, out):
        self.code = completed.returncode
        self.log = completed.stdout.decode("utf-8", "replace") + completed.stderr.decode("utf-8", "replace")
        self.images = {}
        for name in os.listdir(out):
            if name != "state.json":
                with open(os.path.join(out, name), "rb") as f:
                    self.images[name] = f.read()
        with open(os.path.join(out, "state.json")) as f:
            self.state = json.load(f)

    def partition(self, name):
        return next(p for p in self.state["partitions"] if p["name"] == name)


class ImageCase(unittest.TestCase):
    def setUp(self):
        if not RUNNER:
            self.skipTest("IMAGE_RUNNER is not set")
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        self.runs = 0

    def tearDown(self):
        self._tmp.cleanup()

    def generate(self, root, product="p", variant="v", custom=None):
        self.runs += 1
        out = os.path.join(self.dir, "out%d" % self.runs)
        os.makedirs(out)
        temp = os.path.join(self.dir, "tmp%d" % self.runs)
        os.makedirs(temp)
        args = [RUNNER, root, product, variant, out] + ([json.dumps(custom)] if custom else [])
        completed = subprocess.run(args, capture_output=True, timeout=120, env=dict(os.environ, TMPDIR=temp))
        self.assertIn(completed.returncode, (0, 1), completed.stderr)
        self.assertEqual(os.listdir(temp), [], "no temporary file is left behind")
        return Generated(completed, out)

    def ok(self, root, **kwargs):
        result = self.generate(root, **kwargs)
        self.assertEqual(result.code, 0, result.log)
        return result

    def fails(self, root, line, **kwargs):
        result = self.generate(root, **kwargs)
        self.assertEqual(result.code, 1, result.log)
        self.assertIn(line, result.log)
        return result


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else json.dumps(data).encode())


NOR = {"name": "nor", "type": "NOR", "devices": [{"name": "N25", "vendorId": "0x20", "deviceId": "0xBA18"}],
       "erasedValue": "0xFF", "minIoSize": "1", "pebSize": "4KiB", "pageSize": "256", "sectorSize": "4KiB",
       "blockSize": "64KiB", "flashSize": "16MiB", "combinedFlashSize": "0"}


def small_tree(root, images, commands, partitions, files=None, flash=None, product=None, flashes=None):
    """A release root with product "p" (variant "v", template "t", layout "l")
    on one flash "nor0"; the template's "partition" entry is a plain input
    file (the partition tables are another image kind)."""
    write_file(os.path.join(root, "config/flash/nor.json"), dict(NOR, **(flash or {})))
    write_file(os.path.join(root, "config/security/none.json"), {"keyAlg": "none", "keys": []})
    doc = {"name": "p", "template": "t", "layout": "l", "keyAlg": "none", "version-bootrom": "",
           "flashes": flashes or [{"name": "nor0", "flash": "nor", "port": "QSPI"}], "variants": [{"name": "v"}]}
    write_file(os.path.join(root, "config/product/p.json"), dict(doc, **(product or {})))
    write_file(os.path.join(root, "config/template/t.json"), {
        "name": "t", "values": {},
        "images": [{"name": "partition", "io": "in", "format": "raw", "image": "partition.bin"}] + images,
        "commands": [{"command": "partition", "group": "0", "type": "image", "name": "partition"}] + commands})
    write_file(os.path.join(root, "config/partition/l.json"),
               {"name": "l", "partitions": [{"name": "nor0", "format": "flash", "partitions": partitions}]})
    write_file(os.path.join(root, "images/partition.bin"), b"table")
    for name, data in (files or {}).items():
        path = os.path.join(root, name)
        if isinstance(data, tuple):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.symlink(data[1], path)
        elif data is None:
            os.makedirs(path, exist_ok=True)
        else:
            write_file(path, data)
    return root


def flash(name, partition):
    return {"command": "flash", "group": "1", "type": "image", "name": name, "partition": partition}


def raw(name, image=None):
    return {"name": name, "io": "in", "format": "raw", "image": image or name + ".bin"}


def part(name, size="0", format="raw", **members):
    return dict({"name": name, "format": format, "size": size}, **members)


# ---- independent readers -------------------------------------------------

def parse_finf(data):
    blocks, at = [], 0
    while True:
        magic, vendor, device = struct.unpack_from("<IHH", data, at)
        block = {"magic": magic, "vendorId": vendor, "deviceId": device,
                 "name": data[at + 8:at + 72].rstrip(b"\0"), "type": data[at + 72:at + 104].rstrip(b"\0"),
                 "geometry": struct.unpack_from("<5I", data, at + 104), "reserved": data[at + 124:at + 127],
                 "pins": data[at + 127], "flashSize": struct.unpack_from("<Q", data, at + 128)[0],
                 "erased": data[at + 136], "more": data[at + 137], "port": data[at + 138],
                 "combined": data[at + 139], "count": struct.unpack_from("<I", data, at + 140)[0]}
        at += 144
        block["devices"] = []
        for _ in range(block["count"]):
            vendor, device, reserved = struct.unpack_from("<HHI", data, at)
            block["devices"].append((vendor, device, reserved, data[at + 8:at + 72].rstrip(b"\0")))
            at += 72
        blocks.append(block)
        if not block["more"]:
            break
    assert at == len(data), "finf length %d, blocks end at %d" % (len(data), at)
    return blocks


def parse_btcb(data):
    assert len(data) == 4096 and data[32:] == bytes(4064)
    (crc,) = struct.unpack_from("<I", data, 28)
    assert crc == zlib.crc32(data[:28]), "boot control CRC"
    assert data[4:8] == b"BCAB" and data[8] == 1 and data[20:28] == bytes(8)
    return {"suffix": data[:4], "slots": data[9], "location": data[11], "meta": data[12:20], "b10": data[10]}


RD_END = 0xDADADADA


def parse_rd(data):
    magic, checksum, version, end, count = struct.unpack_from("<5I", data)
    assert (magic, version) == (0xCAFECAFE, 0x1019)
    entries, at = [], 20
    while struct.unpack_from("<I", data, at)[0] != RD_END:
        ident, word = struct.unpack_from("<II", data, at)
        length, pad = word & 0xFFFFFF, (word >> 24) & 3
        assert word >> 26 == 0
        name_field = data[at + 8:at + 132]
        name = name_field.split(b"\0")[0]
        assert set(name_field[len(name):]) <= {0}, "name padding"
        c = 0
        for (w,) in struct.iter_unpack("<I", data[at:at + 132]):
            c = ((c ^ w) + 1) & 0xFFFFFFFF
        assert struct.unpack_from("<I", data, at + 132)[0] == c, "entry checksum"
        body = data[at + 136:at + 136 + length]
        assert set(body[length - pad:]) <= {0xFF} and length % 4 == 0
        entries.append((ident, name, body[:length - pad]))
        last_end = at + 136 + length - pad
        at += 136 + length
    assert end == (last_end if entries else 0), "end offset"
    assert count == 1 + len(entries)
    if entries or checksum:
        stop = next(o for o in range(12, len(data) - 3, 4) if struct.unpack_from("<I", data, o)[0] == RD_END)
        assert checksum == zlib.adler32(data[8:stop]), "image checksum"
    assert set(data[at + 4:]) <= {0xFF}, "unused bytes"
    return entries


def zip_entries(data, alignment=4):
    """name -> bytes of a zip whose entries are all stored at the fixed time
    with aligned data; the names in archive order."""
    archive = zipfile.ZipFile(io.BytesIO(data))
    names, contents = [], {}
    for info in archive.infolist():
        names.append(info.filename)
        assert info.compress_type == zipfile.ZIP_STORED, info.filename
        assert info.date_time == (1980, 1, 1, 0, 0, 0), info.date_time
        name_length, extra_length = struct.unpack_from("<HH", data, info.header_offset + 26)
        assert (info.header_offset + 30 + name_length + extra_length) % alignment == 0, info.filename
        contents[info.filename] = archive.read(info)
    assert archive.testzip() is None
    return names, contents


class SampleTree(ImageCase):
    """The sample tree's variant "ab" uses every image kind built here."""

    def setUp(self):
        super().setUp()
        if not MAKE_TREE:
            self.skipTest("MAKE_TREE is not set")
        self.root = os.path.join(self.dir, "root")
        subprocess.run(["python3", MAKE_TREE, self.root, "--seed", "5"], check=True)
        # The partition table is a kind of its own, read back elsewhere.
        path = os.path.join(self.root, "config/template/demo-ab.json")
        with open(path) as f:
            tpl = json.load(f)
        tpl["images"][2] = raw("partition")
        write_file(path, tpl)
        write_file(os.path.join(self.root, "images/partition.bin"), b"table")

    def read(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def test_every_kind_reads_back(self):
        result = self.ok(self.root, product="demo", variant="ab")
        images = result.images

        (block,) = parse_finf(images["finf"])
        self.assertEqual((block["magic"], block["vendorId"], block["deviceId"], block["name"], block["type"]),
                         (0x46494E46, 0xEF, 0x4018, b"DEMO25Q128", b"NOR"))
        self.assertEqual(block["geometry"], (1, 4096, 256, 4096, 65536))
        self.assertEqual((block["pins"], block["port"], block["more"], block["erased"], block["flashSize"]),
                         (0x41, 1, 0, 0xFF, 16 << 20))
        self.assertEqual(block["devices"], [(0xEF, 0x4018, 0, b"DEMO25Q128")])
        self.assertEqual(result.state["flashes"][0]["id"], 0)
        self.assertEqual(result.state["flashes"][0]["flash"]["erasedValue"], 255)

        control = parse_btcb(images["bootctrl"])
        self.assertEqual(control, {"suffix": b"_a\0\0", "slots": 2, "location": 8, "b10": 0,
                                   "meta": bytes([0xEF, 0, 0x77, 0, 0, 0, 0, 0])})

        boot, flasher = self.read("images/boot.bin"), self.read("images/2021.10.16/flasher.bin")
        self.assertEqual(images["bootloader"], boot + flasher)

        kernel = self.read("images/kernel.bin")
        self.assertEqual(images["kernel"][:5], bytes.fromhex("3000100000"))
        self.assertEqual(struct.unpack_from("<Q", images["kernel"], 5)[0], len(kernel))
        self.assertEqual(lzma.decompress(images["kernel"], format=lzma.FORMAT_ALONE), kernel)
        self.assertLess(len(images["kernel"]), len(kernel) // 2)

        names, files = zip_entries(images["apps"])
        self.assertEqual(names, ["bin/", "bin/tool.bin", "boot.bin", "lib/", "lib/empty/", "link.txt", "pkg/",
                                 "pkg/demo.hap", "readme.txt"])
        readme = self.read("apps/readme.txt")
        self.assertEqual((files["bin/tool.bin"], files["boot.bin"], files["readme.txt"], files["link.txt"]),
                         (self.read("apps/bin/tool.bin"), boot, readme, readme))
        hap_names, hap_files = zip_entries(files["pkg/demo.hap"])
        original = zipfile.ZipFile(io.BytesIO(self.read("apps/pkg/demo.hap")))
        self.assertEqual(hap_names, ["manifest.json", "res/", "res/icon.bin"])
        self.assertEqual({n: original.read(n) for n in original.namelist()},
                         {n: d for n, d in hap_files.items() if not n.endswith("/")})

        image = ubi_check.parse_image(images["system"], 4096)
        self.assertEqual((image["ec"]["seq"], image["vid_offset"], image["data_offset"]), (UBI_SEQUENCE, 64, 128))
        vtbl = image["vtbl"]
        self.assertEqual([(r["name"], r["type"]) for r in vtbl[:2]], [("rootfs", 2), ("apps", 1)])
        rootfs = self.read("images/system.img")
        for vol_id, content in ((0, rootfs), (1, images["apps"])):
            lebs = image["volumes"][vol_id]
            data = b"".join(leb[:image["leb_size"]] for _, leb in lebs)
            self.assertEqual(data[:len(content)], content, "volume %d" % vol_id)

        entries = parse_rd(images["nvdata"])
        self.assertEqual(len(images["nvdata"]), 16384)
        self.assertEqual(entries, [(0xCAFE0010, b"imei.bin", self.read("reliabledata/demo/imei.bin")),
                                   (0xCAFE0020, b"cdf.bin", self.read("reliabledata/demo/cdf.bin"))])

        fota = result.state["fota"]
        self.assertEqual(fota, [
            {"partition": "kernel", "start": result.partition("kernel")["start"], "image": "kernel.lzma"},
            {"partition": "ota", "start": result.partition("ota")["start"], "image": "ota.img"}])
        ota_a, ota_b = self.read("images/ota_a.bin"), self.read("images/ota_b.bin")
        self.assertEqual(images["ota"], ota_a + bytes(8192 - 5000) + b"\xff" * 8192 + ota_b + bytes(8192 - 6000))
        self.assertEqual(result.log.count("Generating zipfs image"), 1)
        self.assertIn('  Using already opened/generated image "apps" with id "apps.zip" ...\n', result.log)


if __name__ == "__main__":
    unittest.main()
