"""Reads back the images the image step of a generate job makes, with readers
written from the published layouts (struct, zlib, lzma, zipfile, the UBI
reader of the tools' checks), never with the generator's own code."""
import io
import json
import lzma
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

import ubi_check

RUNNER = os.environ.get("IMAGE_RUNNER", "")
MAKE_TREE = os.environ.get("MAKE_TREE", "")
ZEROS_ENTRY = os.path.join(os.path.dirname(MAKE_TREE), "zeros_entry.py")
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
        self.state = None  # a configuration of the wrong type ends the run before the state is written
        if os.path.exists(os.path.join(out, "state.json")):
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

    def generate(self, root, product="p", variant="v", custom=None, env=None, file_limit=None):
        self.runs += 1
        out = os.path.join(self.dir, "out%d" % self.runs)
        os.makedirs(out)
        temp = os.path.join(self.dir, "tmp%d" % self.runs)
        os.makedirs(temp)
        args = [RUNNER, root, product, variant, out] + ([json.dumps(custom)] if custom else [])
        def limit():  # a write past it ends the runner with SIGXFSZ
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))

        completed = subprocess.run(args, capture_output=True, timeout=120,
                                   env=dict(os.environ, TMPDIR=temp, **(env or {})),
                                   preexec_fn=limit if file_limit else None)
        self.assertIn(completed.returncode, (0, 1), completed.stderr)
        for fault in (b"Sanitizer", b"runtime error:"):  # sanitizer builds report and may exit with 1
            self.assertNotIn(fault, completed.stderr)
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

    def test_a_pack_gives_the_same_images_but_reads_no_folder_tree(self):
        folder = self.ok(self.root, product="demo", variant="ab")
        pack = os.path.join(self.dir, "pack.zip")
        subprocess.run(["python3", MAKE_TREE, self.root, "--no-sample", "--pack", pack], check=True)
        packed = self.ok(pack, product="demo", variant="ab")
        self.assertEqual(sorted(packed.images), sorted(folder.images))
        for name in packed.images:
            if name not in ("apps", "system"):
                self.assertEqual(packed.images[name], folder.images[name], name)
        self.assertEqual(zip_entries(packed.images["apps"])[1], {"boot.bin": self.read("images/boot.bin")})
        self.assertIn('      warning: folder "apps" is not read from a release pack; no files added.\n', packed.log)
        self.assertIn('    Reading image from "%s/reliabledata/demo/imei.bin" ...\n' % pack, packed.log)



FINF_IMAGE = {"name": "finf", "io": "out", "format": "finf", "image": "finf.bin"}
FINF_COMMAND = {"command": "partition", "group": "0", "type": "image", "name": "finf"}
PIN_MUX_1 = "gpio4@func2, gpio5@func2, gpio6@func2, gpio7@func2"


class FlashInformation(ImageCase):
    def finf(self, flashes=None, flash=None, nor1=None):
        root = os.path.join(self.dir, "root%d" % self.runs)
        tree = small_tree(root, [FINF_IMAGE], [FINF_COMMAND], [part("a", "4KiB")], flash=flash,
                          flashes=flashes)
        if nor1:
            write_file(os.path.join(root, "config/flash/nor1.json"), dict(NOR, name="nor1", **nor1))
        return tree

    def test_headers_records_and_settings(self):
        two_devices = {"type": "SPI-NOR-FLASH-WITH-A-LONG-TYPE-NAME!",
                       "devices": [{"name": "D" * 64, "vendorId": "0xC2", "deviceId": "8217"},
                                   {"name": "second", "vendorId": 0x1F, "deviceId": "0x0"}],
                       "erasedValue": "0x100", "combinedFlashSize": "16MiB", "pebSize": 8192}
        cases = [
            ("one QSPI flash: the first device in the header and in the record", None, None, None,
             [{"port": 0, "pins": 0, "more": 0, "erased": 0xFF, "combined": 0, "count": 1,
               "devices": [(0x20, 0xBA18, 0, b"N25")], "name": b"N25"}]),
            ("SSP0 with pin-mux 1 in any case and spacing, clock 26m", [
                {"name": "nor0", "flash": "nor", "port": "SSP0", "gpio": PIN_MUX_1.upper().replace(" ", "\t"),
                 "clk": " 26m"}], None, None, [{"port": 1, "pins": 0x41}]),
            ("two flashes; SSP2 with the last pin-mux and the slowest clock", [
                {"name": "nor0", "flash": "nor", "port": "QSPI"},
                {"name": "nor1", "flash": "nor1", "port": "SSP2",
                 "gpio": "qspi_clk@func4,qspi_cs1@func4,qspi_dat1@func4,qspi_dat0@func4", "clk": "6500K"}],
             None, two_devices, [{"more": 1, "count": 1}, {
                 "more": 0, "port": 3, "pins": 3 * 64 + 11, "count": 2, "erased": 0, "combined": 16,
                 "type": b"SPI-NOR-FLASH-WITH-A-LONG-TYPE-N", "name": b"D" * 64, "vendorId": 0xC2,
                 "deviceId": 8217, "devices": [(0xC2, 8217, 0, b"D" * 64), (0x1F, 0, 0, b"second")]}]),
            ("QSPI2, EMMC, MEM and unknown ports; their pin texts are not read", [
                {"name": "nor0", "flash": "nor", "port": "QSPI2", "gpio": "nonsense", "clk": "1Hz"},
                {"name": "n1", "flash": "nor", "port": "EMMC"}, {"name": "n2", "flash": "nor", "port": "MEM"},
                {"name": "n3", "flash": "nor", "port": "ssp0", "gpio": "nonsense"}], None, None,
             [{"port": 4, "pins": 0}, {"port": 5}, {"port": 6}, {"port": 0, "pins": 0, "more": 0}]),
            ("a combined size below 1 MiB is 0; a 64-bit flash size", None,
             {"combinedFlashSize": "512KiB", "flashSize": "0x100000000"}, None,
             [{"combined": 0, "flashSize": 1 << 32}]),
        ]
        for what, flashes, flash, nor1, expected in cases:
            with self.subTest(what):
                result = self.ok(self.finf(flashes, flash=flash, nor1=nor1))
                blocks = parse_finf(result.images["finf"])
                self.assertEqual(len(blocks), len(expected))
                for block, fields in zip(blocks, expected):
                    self.assertEqual(block["magic"], 0x46494E46)
                    self.assertEqual(block["reserved"], bytes(3))
                    self.assertEqual(block["devices"][0][:2] + block["devices"][0][3:],
                                     (block["vendorId"], block["deviceId"], block["name"]))
                    for key, value in fields.items():
                        self.assertEqual(block[key], value, key)
                for index, entry in enumerate(result.state["flashes"]):
                    self.assertEqual(entry["id"], index)

    def test_numbers_are_written_back(self):
        result = self.ok(self.finf(flash={"pebSize": 8192, "erasedValue": "511"}))
        description = result.state["flashes"][0]["flash"]
        self.assertEqual({k: description[k] for k in ("erasedValue", "minIoSize", "pebSize", "pageSize",
                                                        "sectorSize", "blockSize", "flashSize")},
                         {"erasedValue": 255, "minIoSize": 1, "pebSize": 8192, "pageSize": 256,
                          "sectorSize": 4096, "blockSize": 65536, "flashSize": 16 << 20})
        self.assertEqual(description["devices"], [{"name": "N25", "vendorId": 0x20, "deviceId": 0xBA18}])
        self.assertEqual(parse_finf(result.images["finf"])[0]["geometry"], (1, 8192, 256, 4096, 65536))

    def test_bad_settings(self):
        ssp = [{"name": "nor0", "flash": "nor", "port": "SSP1"}]
        cases = [
            ([dict(ssp[0], gpio="gpio4@func2")], None, "Error: invalid gpio config value: gpio4@func2\n"),
            ([dict(ssp[0], clk="27m")], None, "Error: invalid clk config value: 27m\n"),
            (None, {"devices": []}, 'error: flash config "nor" lists no devices.\n'),
            (None, {"devices": [{"name": "x", "vendorId": "0x10000", "deviceId": "1"}]},
             'error: flash config "nor" has no valid vendorId.\n'),
            (None, {"devices": [{"name": "x", "vendorId": "1", "deviceId": "12ab"}]},
             'error: flash config "nor" has no valid deviceId.\n'),
            (None, {"erasedValue": "0x100000000"}, 'error: flash config "nor" has no valid erasedValue.\n'),
            (None, {"erasedValue": "-1"}, 'error: flash config "nor" has no valid erasedValue.\n'),
        ]
        for flashes, flash, line in cases:
            with self.subTest(line):
                result = self.fails(self.finf(flashes, flash=flash), line)
                self.assertIn('  error: generate finf image "finf" failed.\n', result.log)



class BootControl(ImageCase):
    def btcb(self, btcb, partitions):
        root = os.path.join(self.dir, "root%d" % self.runs)
        image = {"name": "bootctrl", "io": "out", "format": "btcb", "image": "bootctrl.bin", "btcb": btcb}
        return small_tree(root, [image], [flash("bootctrl", "bootctrl_a")], partitions)

    def test_records(self):
        a_b = [part("bootctrl_a", "4KiB"), part("bootloader_a", "64KiB")]
        cases = [
            ({"slotSuffix": "_a", "numSlot": 2, "currentSlot": 0}, a_b,
             {"suffix": b"_a\0\0", "slots": 2, "location": 8, "meta": bytes([0xEF, 0, 0x77, 0, 0, 0, 0, 0])}),
            ({"slotSuffix": "_a", "numSlot": 9, "currentSlot": 1}, a_b,
             {"slots": 1, "meta": bytes([0x77, 0, 0xEF, 0, 0, 0, 0, 0])}),
            ({"slotSuffix": "_a", "numSlot": 3, "currentSlot": 4}, a_b,
             {"slots": 3, "meta": bytes([0x77, 0, 0x77, 0, 0x77, 0, 0, 0])}),
            ({"slotSuffix": "_slot_a", "numSlot": 4, "currentSlot": 3},
             [part("bootctrl_slot_a", "4KiB"), part("bootloader_slot_a", "4KiB")],
             {"suffix": b"_slo", "meta": bytes([0x77, 0, 0x77, 0, 0x77, 0, 0xEF, 0])}),
            ({"numSlot": 1}, [part("bootctrl", "512"), part("bootloader", "4KiB")],
             {"suffix": bytes(4), "location": 1, "meta": bytes([0xEF, 0, 0, 0, 0, 0, 0, 0])}),
            ({"slotSuffix": "_a", "numSlot": 2},
             [part("bootctrl_a", "4KiB"), part("env", "4KiB"), part("bootloader_a", "64KiB")], {"location": 16}),
            ({"slotSuffix": "_a", "numSlot": 2},
             [part("bootctrl_a", "4KiB"), part("bootloader_a", "64KiB", format="part",
                                                 partitions=[part("spl", "64KiB")])], {"location": 8}),
            ({"slotSuffix": "_a"}, [part("bootctrl_a", "127KiB"), part("bootloader_a", "4KiB")],
             {"location": 254, "slots": 0, "meta": bytes([0xEF, 0, 0, 0, 0, 0, 0, 0])}),
        ]
        for btcb, partitions, fields in cases:
            with self.subTest(btcb=btcb, partitions=[p["name"] for p in partitions]):
                record = parse_btcb(self.ok(self.btcb(btcb, partitions)).images["bootctrl"])
                for key, value in fields.items():
                    self.assertEqual(record[key], value, key)

    def test_starts_the_record_cannot_give_are_kept_to_their_low_sector_bits_with_a_warning(self):
        b = {"slotSuffix": "_a", "numSlot": 2}
        cases = [
            ("128KiB", 0, 'warning: bootloader_a starts at 0x20000, which the boot control record cannot give in '
                          '512-byte sectors 1 to 255; it gives sector 0.\n'),
            ("1000", 1, 'warning: bootloader_a starts at 0x3e8, which the boot control record cannot give in '
                        '512-byte sectors 1 to 255; it gives sector 1.\n'),
            ("130560", 255, None),
        ]
        for size, location, line in cases:
            with self.subTest(size):
                result = self.ok(self.btcb(b, [part("bootctrl_a", size), part("bootloader_a", "4KiB")]))
                record = parse_btcb(result.images["bootctrl"])
                self.assertEqual(record["location"], location)
                if line:
                    self.assertIn(line, result.log)
                else:
                    self.assertNotIn("warning:", result.log)

    def test_slot_numbers_outside_their_range_name_the_member(self):
        a_b = [part("bootctrl_a", "4KiB"), part("bootloader_a", "64KiB")]
        cases = [
            ({"slotSuffix": "_a", "numSlot": -1}, 'error: member "numSlot" of an object is -1, not an integer from 0 '
                                                   'to 4294967295.\n'),
            ({"slotSuffix": "_a", "numSlot": 2, "currentSlot": 1.5},
             'error: member "currentSlot" of an object is the fraction 1.5, not an integer.\n'),
        ]
        for btcb, line in cases:
            with self.subTest(line):
                self.fails(self.btcb(btcb, a_b), line)

    def test_layouts_the_boot_code_cannot_use(self):
        b = {"slotSuffix": "_a", "numSlot": 2}
        cases = [
            ([part("x", "4KiB"), part("bootctrl_a", "4KiB"), part("bootloader_a", "4KiB")],
             "error: bootctrl_a should be the first sub-partition!\n"),
            ([part("bootloader_a", "4KiB"), part("bootctrl_a", "4KiB")],
             "error: bootloader_a should be the neighbour partition of bootctrl_a!\n"),
            ([part("bootctrl_a", "4KiB"), part("grp", "8KiB", format="part", partitions=[part("x", "4KiB")]),
              part("bootloader_a", "4KiB")],
             "error: not found bootloader_a partition neighbour to bootctrl_a!\n"),
            ([part("bootctrl_a", "4KiB"), part("bootloader_b", "4KiB")], "error: not found bootloader_a partition!\n"),
            ([part("bootctrl_a", "256"), part("bootloader_a", "4KiB")], "error: not found bootloader_a partition!\n"),
        ]
        for partitions, line in cases:
            with self.subTest(line):
                result = self.fails(self.btcb(b, partitions), line)
                self.assertIn('error: generate btcb image "bootctrl" failed.\n', result.log)


def rd_image(sources=None, use="x", size=None):
    image = {"name": "nv", "io": "out", "format": "rd", "image": "nv.bin", "use": use}
    if sources is not None:
        image["rd"] = sources
    if size is not None:
        image["size"] = size
    return image


class ReliableData(ImageCase):
    def rd(self, image, files=None):
        root = os.path.join(self.dir, "root%d" % self.runs)
        return small_tree(root, [image], [flash("nv", "nv")], [part("nv", "64KiB")], files=files)

    def test_images(self):
        imei = {"reliabledata/x/imei.bin": b"12345"}
        listed = {"reliabledata/x/config.json": [{"image": "imei.bin", "id": "IMEI"}], **imei}
        cases = [
            ("a source without files", rd_image(), {}, 65536, []),
            ("the files listed by the source folder's config.json", rd_image(size="1KiB"), listed, 1024,
             [(0xCAFE0010, b"imei.bin", b"12345")]),
            ("the files listed in the source; `use` picks the source",
             rd_image([{"path": "y"}, {"path": "x", "images": [{"image": "mep", "id": "MEP"},
                                                               {"image": "c", "id": "CDF"}]}]),
             {"reliabledata/x/mep": b"m" * 8, "reliabledata/x/c": b"c" * 3},
             65536, [(0xCAFE0015, b"mep", b"m" * 8), (0xCAFE0020, b"c", b"c" * 3)]),
            ("a file that just fits: 20 + 136 + 864 + 4 bytes",
             rd_image([{"path": "x", "images": [{"image": "f", "id": "CDF"}]}], size="1024"),
             {"reliabledata/x/f": b"\xda" * 864}, 1024, [(0xCAFE0020, b"f", b"\xda" * 864)]),
            ("a name of 115 characters", rd_image([{"path": "x", "images": [{"image": "n" * 115, "id": "MEP"}]}]),
             {"reliabledata/x/" + "n" * 115: b"1"}, 65536, [(0xCAFE0015, b"n" * 115, b"1")]),
        ]
        for what, image, files, size, entries in cases:
            with self.subTest(what):
                data = self.ok(self.rd(image, files)).images["nv"]
                self.assertEqual(len(data), size)
                self.assertEqual(parse_rd(data), entries)

    def test_one_five_byte_file(self):
        data = self.ok(self.rd(rd_image([{"path": "x", "images": [{"image": "imei.bin", "id": "IMEI"}]}]),
                               {"reliabledata/x/imei.bin": b"12345"})).images["nv"]
        self.assertEqual(struct.unpack_from("<5I", data, 8), (0x1019, 161, 2, 0xCAFE0010, 0x03000008))
        self.assertEqual(data[28:37], b"imei.bin\0")
        self.assertEqual(data[156:164], b"12345\xff\xff\xff")
        self.assertEqual(struct.unpack_from("<I", data, 164)[0], RD_END)
        self.assertEqual(struct.unpack_from("<I", data, 4)[0], zlib.adler32(data[8:164]))

    def test_sources_that_cannot_be_packed(self):
        one = [{"path": "x", "images": [{"image": "f", "id": "CDF"}]}]
        cases = [
            (rd_image([{"path": "x"}], use="z"), {}, 'error: reliabledata config with path "z" not found.\n'),
            (rd_image(one), {"reliabledata/x/f": b""}, "error: reading image file \"%s/reliabledata/x/f\" failed.\n"),
            (rd_image([{"path": "x", "images": [{"image": "f", "id": "imei"}]}]), {"reliabledata/x/f": b"1"},
             'error: unknown rd file id "imei"\n'),
            (rd_image(one, size="1024"), {"reliabledata/x/f": b"1" * 865},
             "error: reading image file \"%s/reliabledata/x/f\" failed.\n"),
            (rd_image([{"path": "x", "images": [{"image": "n" * 116, "id": "MEP"}]}]),
             {"reliabledata/x/" + "n" * 116: b"1"}, "error: reading image file"),
            (rd_image(one), {}, 'error: open raw image "reliabledata/x/f" failed.\n'),
            (rd_image(size="128KiB"), {}, "error creating kvd structure.\n"),
            (rd_image(size="23"), {}, "error creating kvd structure.\n"),
            (rd_image(), {"reliabledata/x/config.json": b"[{"},
             "reading config file \"%s/reliabledata/x/config.json\" failed.\n"),
            (rd_image(use="../x"), {}, 'error: file name "reliabledata/../x/config.json" in the configuration'),
        ]
        for image, files, line in cases:
            with self.subTest(line):
                root = self.rd(image, files)
                result = self.fails(root, line.replace("%s", root))
                self.assertIn('error: generate rd image "nv" failed.\n', result.log)



def out(name, format, image=None, **members):
    return dict({"name": name, "io": "out", "format": format, "image": image or name + "." + format}, **members)


class MadeOfOtherImages(ImageCase):
    """Aggregates, lzma and ubi images, and what the image step does with
    entries that name each other."""

    A, B = os.urandom(5000), os.urandom(123)

    def tree(self, images, commands=None, partitions=None, files=None):
        root = os.path.join(self.dir, "root%d" % self.runs)
        files = dict({"images/a.bin": self.A, "images/b.bin": self.B}, **(files or {}))
        return small_tree(root, [raw("a"), raw("b")] + images, commands or [flash("x", "x")],
                          partitions or [part("x", "64KiB")], files=files)

    def test_aggregates_and_lzma(self):
        cases = [
            ("one member is a copy", [out("x", "aggr", aggr=[{"image": "a"}])], self.A),
            ("members back to back, a generated one too, one of them twice",
             [out("x", "aggr", aggr=[{"image": "b"}, {"image": "z"}, {"image": "b"}]),
              out("z", "aggr", aggr=[{"image": "a"}])], self.B + self.A + self.B),
            ("no members", [out("x", "aggr", aggr=[])], b""),
            ("an aggregate compressed", [out("x", "lzma", lzma={"image": "z"}),
                                         out("z", "aggr", aggr=[{"image": "a"}, {"image": "b"}])],
             ("lzma", self.A + self.B)),
            ("an empty file compressed", [out("x", "lzma", lzma={"image": "e"}), raw("e")], ("lzma", b"")),
        ]
        for what, images, expected in cases:
            with self.subTest(what):
                data = self.ok(self.tree(images, files={"images/e.bin": b""})).images["x"]
                if isinstance(expected, tuple):
                    self.assertEqual(struct.unpack_from("<Q", data, 5)[0], len(expected[1]))
                    data = lzma.decompress(data, format=lzma.FORMAT_ALONE)
                    expected = expected[1]
                self.assertEqual(data, expected)

    def test_ubi_volumes_and_geometry(self):
        volumes = [{"image": "a", "volume": "first", "type": "dynamic"},
                   {"image": "b", "volume": "second", "type": "static"}]
        cases = [
            ("named by a command: made before the layout, from the flash device in the tree",
             [out("x", "ubi", ubi=volumes)], [flash("x", "x")]),
            ("the bootloader: made after the layout, the flash device comes first",
             [out("bootloader", "ubi", ubi=volumes)], [flash("bootloader", "x")]),
        ]
        for what, images, commands in cases:
            with self.subTest(what):
                result = self.ok(self.tree(images, commands))
                data = next(d for n, d in result.images.items() if n in ("x", "bootloader"))
                image = ubi_check.parse_image(data, 4096)
                self.assertEqual((image["ec"]["seq"], image["leb_size"]), (UBI_SEQUENCE, 3968))
                self.assertEqual([(r["name"], r["type"]) for r in image["vtbl"][:2]], [("first", 1), ("second", 2)])
                self.assertTrue(all(r["empty"] for r in image["vtbl"][2:]))
                for vol_id, content in ((0, self.A), (1, self.B)):
                    lebs = image["volumes"][vol_id]
                    self.assertEqual(b"".join(leb for _, leb in lebs)[:len(content)], content)
                self.assertEqual(len(data), 4096 * (2 + 2 + 1))

    def test_members_that_cannot_be_made(self):
        cases = [
            ([out("x", "aggr", aggr=[{"image": "nope"}])], 'error: no image "nope" defined in template.\n',
             "aggr"),
            ([out("x", "lzma", lzma={"image": "nope"})], 'error: no image "nope" defined in template.\n', "lzma"),
            ([out("x", "aggr", aggr=[{"image": "x"}])],
             'error: image "x" is made of itself or of images nested more than 64 deep.\n', "aggr"),
            ([out("x", "lzma", lzma={"image": "y"}), out("y", "aggr", aggr=[{"image": "x"}])],
             'error: image "x" is made of itself', "lzma"),
            ([out("x", "aggr", aggr=[{"image": "m"}]), raw("m", "missing.bin")],
             '    error: open raw image "m" failed.\n', "aggr"),
            ([out("x", "ubi", ubi=[{"image": "a", "volume": "v\nimage=1", "type": "dynamic"}])],
             'error: ubi volume volume "v\nimage=1" of image "x" is not allowed.\n', "ubi"),
            ([out("x", "ubi", ubi=[{"image": "a", "volume": "v", "type": "dynamic\nvol_flags=autoresize"}])],
             'of image "x" is not allowed.\n', "ubi"),
            ([out("x", "ubi", ubi=[{"image": "a", "volume": "v=w", "type": "dynamic"}])],
             'error: ubi volume volume "v=w" of image "x" is not allowed.\n', "ubi"),
            ([out("x", "ubi", ubi=[{"image": "a", "volume": "v", "type": "dynamic"},
                                   {"image": "b", "volume": "v", "type": "dynamic"}])],
             'error: ubi volume "v" of image "x" is named twice (names are compared without case).\n', "ubi"),
            ([out("x", "ubi", ubi=[{"image": "a", "volume": "App", "type": "dynamic"},
                                   {"image": "b", "volume": "app", "type": "dynamic"}])],
             'error: ubi volume "app" of image "x" is named twice', "ubi"),
            ([out("x", "ubi", ubi=[{"image": "a", "volume": "v", "type": "fixed"}])],
             'ubinize: error!: invalid volume type "fixed"', "ubi"),
        ]
        for images, line, kind in cases:
            with self.subTest(line):
                result = self.fails(self.tree(images), line)
                self.assertIn('error: generate %s image "x" failed.\n' % kind, result.log)

    def test_entries_the_step_cannot_make(self):
        cases = [
            ([out("x", "tar")], 'error: unknown format type "tar" configed when generate "x".\n'),
            ([out("x", "raw")], 'error: unknown format type "raw" configed when generate "x".\n'),
            ([dict(raw("x"), io="inout")], 'error: unknown io type "inout" configed when generate "x".\n'),
            ([raw("x", "missing.bin")], 'error: open raw image "x" failed.\n'),
            ([], 'error: no image "x" defined in template.\n'),
        ]
        for images, line in cases:
            with self.subTest(line):
                self.fails(self.tree(images), line)

    def test_an_image_named_twice_is_made_once(self):
        images = [out("x", "aggr", aggr=[{"image": "a"}, {"image": "a"}]), out("y", "lzma", lzma={"image": "x"})]
        result = self.ok(self.tree(images, [flash("x", "x"), flash("y", "y"), flash("a", "z")],
                                   [part("x", "64KiB"), part("y"), part("z")]))
        self.assertEqual(result.log.count('Opening image "a"'), 1)
        self.assertEqual(result.log.count('Generating aggr image "x"'), 1)
        self.assertEqual(result.log.count('Using already opened/generated image "a" with id "a.bin" ...\n'), 2)
        self.assertIn('    Using already opened/generated image "x" with id "x.aggr" ...\n', result.log)
        self.assertEqual(lzma.decompress(result.images["y"], format=lzma.FORMAT_ALONE), self.A * 2)



def stored_zip(entries, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, date_time=(2022, 2, 2, 0, 0, 0)), data, method)
    return buffer.getvalue()


class ZipFileSystem(ImageCase):
    M = os.urandom(777)

    def zipfs(self, zipfs, files=None):
        root = os.path.join(self.dir, "root%d" % self.runs)
        image = out("fs", "zipfs", "fs.zip", zipfs=zipfs)
        files = dict({"images/m.bin": self.M}, **(files or {}))
        return small_tree(root, [raw("m"), image], [flash("fs", "fs")], [part("fs", "1MiB")], files=files)

    def test_trees(self):
        x, y = os.urandom(10), os.urandom(3001)
        tree = {"t/x.txt": x, "t/sub/y.bin": y}
        cases = [
            ("a tree and a member image, sorted by their bytes", {"images": [{"image": "m"}], "root": "t"}, tree,
             4, {"m.bin": self.M, "sub/": b"", "sub/y.bin": y, "x.txt": x}),
            ("`path` instead of `root`; empty folders are entries", {"root": "t", "path": "u"},
             {"u/a/b/": None, "u/z": x, **tree}, 4, {"a/": b"", "a/b/": b"", "z": x}),
            ("no `root`: the member images only", {"images": [{"image": "m"}], "path": "t"}, tree, 4,
             {"m.bin": self.M}),
            ("a missing folder: the member images only", {"images": [{"image": "m"}], "root": "nowhere"}, {}, 4,
             {"m.bin": self.M}),
            ("data aligned to 4 KiB", {"images": [{"image": "m"}], "root": "t", "align": "4KiB"}, tree, 4096,
             {"m.bin": self.M, "sub/": b"", "sub/y.bin": y, "x.txt": x}),
            ("links to files inside are their files; other links are left out", {"root": "t"},
             {"t/x.txt": x, "t/in": ("link", "x.txt"), "t/d/deep": ("link", "../x.txt"), "t/up": ("link", ".."),
              "t/out": ("link", "../images/m.bin"), "t/dangling": ("link", "gone"), "t/sub/": None,
              "t/dir": ("link", "sub"), "t/self": ("link", ".")},
             4, {"d/": b"", "d/deep": x, "in": x, "sub/": b"", "x.txt": x}),
        ]
        for what, zipfs, files, alignment, expected in cases:
            with self.subTest(what):
                root = self.zipfs(zipfs, files)
                result = self.ok(root)
                names, contents = zip_entries(result.images["fs"], alignment)
                self.assertEqual(names, sorted(expected, key=lambda n: n.encode()))
                self.assertEqual(contents, expected)
        for link, why in (("out", "it points outside the folder"), ("up", "it points outside the folder"),
                          ("dangling", "its target is missing"), ("dir", "it is not a link to a file"),
                          ("self", "it is not a link to a file")):
            self.assertIn('      Skipping link "%s/t/%s": %s.\n' % (root, link, why), result.log)

    def test_the_same_time_in_every_time_zone(self):
        root = self.zipfs({"images": [{"image": "m"}], "root": "t"}, {"t/x": b"x", "t/p.hap": stored_zip([("a", b"1")])})
        archives = []
        for zone in ("UTC", "EST5EDT", "JST-9"):
            with self.subTest(zone):
                data = self.ok(root, env={"TZ": zone}).images["fs"]
                _, contents = zip_entries(data)
                zip_entries(contents["p.hap"])
                archives.append(data)
        self.assertEqual(archives[0], archives[1])
        self.assertEqual(archives[0], archives[2])

    def test_packages_are_stored_again(self):
        deflated = stored_zip([("a/b/c.txt", b"c" * 3000), ("d.bin", os.urandom(100)), ("e/", b"")])
        climbing = stored_zip([("ok.txt", b"1"), ("../x", b"2")])
        cases = [
            ("deflated entries come out stored, with their folders", deflated,
             ["a/", "a/b/", "a/b/c.txt", "d.bin", "e/"], None),
            ("a name that climbs out leaves the package as it is", climbing, None, "bad filename ../x in "),
            ("a package that is no zip archive is stored as it is", b"not a zip", None, "failed to open zip file '"),
        ]
        for what, package, names, line in cases:
            with self.subTest(what):
                result = self.ok(self.zipfs({"root": "t"}, {"t/p/app.hap": package, "t/plain.zip": deflated}))
                _, contents = zip_entries(result.images["fs"])
                self.assertEqual(contents["plain.zip"], deflated)
                if names is None:
                    self.assertEqual(contents["p/app.hap"], package)
                    self.assertIn(line, result.log)
                    continue
                inner_names, inner = zip_entries(contents["p/app.hap"])
                self.assertEqual(inner_names, names)
                original = zipfile.ZipFile(io.BytesIO(package))
                for name in original.namelist():
                    self.assertEqual(inner[name], original.read(name))

    def test_a_package_entry_the_image_cannot_hold_is_not_read(self):
        # 4 GiB less 4 KiB of zeros: an archive of its own could hold it, not one beside 8 KiB of other files.
        package = os.path.join(self.dir, "huge.hap")
        subprocess.run([sys.executable, ZEROS_ENTRY, package, "huge.bin", str((4 << 30) - 4096)], check=True)
        with open(package, "rb") as f:
            data = f.read()
        root = self.zipfs({"root": "t"}, {"t/a.bin": os.urandom(8192), "t/p/app.hap": data})
        result = self.generate(root, file_limit=64 << 20)  # a run copying the entry out is stopped
        self.assertEqual(result.code, 0, result.log)
        self.assertIn('"huge.bin"', result.log)
        _, contents = zip_entries(result.images["fs"])
        self.assertEqual(contents["p/app.hap"], data)  # stored as it is

    def test_host_paths_and_configuration_names(self):
        outside = os.path.join(self.dir, "outside")
        write_file(os.path.join(outside, "secret"), b"s")
        cases = [
            ("a host's path (custom) is taken as it is", {"root": "t"}, {"fs.zipfs.path": outside},
             {"secret": b"s"}, None),
            ("a configuration's folder stays in the release root", {"root": "../outside"}, None, None,
             'error: file name "../outside" in the configuration is not allowed.\n'),
            ("an absolute folder is not a configuration's name", {"root": outside}, None, None,
             'error: file name "%s" in the configuration is not allowed.\n' % outside),
            ("a template cannot mark its own path as the host's", {"root": "t", "path": outside,
                                                                    "pathResolved": True}, None, None,
             "in the configuration is not allowed.\n"),
            ("member images are stored under names that stay inside", {"images": [{"image": "bad"}]}, None, None,
             'error: file name "../m.bin" in the configuration is not allowed.\n'),
            ("alignments are powers of two", {"root": "t", "align": "3"}, None, None,
             'error: zipfs alignment "3" is not a power of two up to 32KiB.\n'),
            ("alignments stay below 64 KiB", {"root": "t", "align": "64KiB"}, None, None,
             'error: zipfs alignment "64KiB" is not a power of two up to 32KiB.\n'),
            ("names the archive cannot hold", {"root": "t"}, None, None, 'zip_pack: start entry "'),
            ("archives of 4 GiB and more", {"images": [{"image": "huge"}]}, None, None,
             'zip_pack: entry "huge.bin" not added: the archive would pass 4 GiB or 65535 entries\n'),
        ]
        for what, zipfs, custom, expected, line in cases:
            with self.subTest(what):
                root = self.zipfs(zipfs, {"t/x": b"x"})
                tpl_path = os.path.join(root, "config/template/t.json")
                with open(tpl_path) as f:
                    tpl = json.load(f)
                tpl["images"] += [dict(raw("bad"), image="../m.bin"), raw("huge")]
                write_file(tpl_path, tpl)
                with open(os.path.join(root, "images/huge.bin"), "wb") as f:
                    f.truncate(4 << 30)  # sparse: nothing is read before the archive refuses it
                if what.startswith("names"):
                    write_file(os.path.join(root, b"t/\xff.bin".decode("utf-8", "surrogateescape")), b"1")
                if line:
                    result = self.fails(root, line, custom=custom)
                    self.assertIn('error: generate zipfs image "fs" failed.\n', result.log)
                    continue
                _, contents = zip_entries(self.ok(root, custom=custom).images["fs"])
                self.assertEqual(contents, expected)


class FotaImages(ImageCase):
    A, B, C = os.urandom(5000), os.urandom(4096), os.urandom(100)

    def fota(self, partitions, fota, commands, flash=None):
        root = os.path.join(self.dir, "root%d" % self.runs)
        files = {"images/a.bin": self.A, "images/b.bin": self.B, "images/c.bin": self.C}
        return small_tree(root, [raw("a"), raw("b"), raw("c")], commands, partitions, files=files, flash=flash,
                          product={"fota": fota})

    def test_groups_and_partitions(self):
        A, B, C = self.A, self.B, self.C
        pad = lambda data: data + bytes(-len(data) % 4096)
        cases = [
            ("members padded to the block, erased to their size, the last one's fill left out",
             [part("g", format="part", partitions=[part("pa", "16KiB"), part("pb", "8KiB"), part("pc", "8KiB")])],
             [flash("a", "pa"), flash("b", "pb"), flash("c", "pc")], None,
             pad(A) + b"\xff" * 8192 + B + b"\xff" * 4096 + pad(C)),
            ("the erased value of the group's flash device", [part("g", format="part", partitions=[
                part("pa", "16KiB"), part("pb", "4KiB")])], [flash("a", "pa"), flash("b", "pb")],
             {"erasedValue": "0"}, pad(A) + bytes(8192) + B),
            ("a partition without image is erased; the members after it stay at their offsets",
             [part("g", format="part", partitions=[part("pa", "8KiB"), part("gap", "12KiB"), part("pb", "4KiB")])],
             [flash("a", "pa"), flash("b", "pb")], None, pad(A) + b"\xff" * 12288 + B),
            ("a group without image gives its members; its siblings follow",
             [part("g", format="part", partitions=[
                 part("inner", format="part", partitions=[part("pa", "8KiB"), part("pb", "8KiB")]),
                 part("pc", "4KiB"), part("tail", "64KiB")])],
             [flash("a", "pa"), flash("b", "pb"), flash("c", "pc")], None,
             pad(A) + B + b"\xff" * 4096 + pad(C)),
            ("a flashed group is one member; what lies below it is not read again",
             [part("g", format="part", partitions=[
                 part("inner", "8KiB", format="part", partitions=[part("pa", "8KiB")]), part("pb", "4KiB")])],
             [flash("c", "inner"), flash("a", "pa"), flash("b", "pb")], None, pad(C) + b"\xff" * 4096 + B),
            ("a group at the end of the list", [part("x", "4KiB"), part("g", format="part", partitions=[
                part("pb", "8KiB")])], [flash("b", "pb")], None, B),
        ]
        for what, partitions, commands, flash_members, expected in cases:
            with self.subTest(what):
                result = self.ok(self.fota(partitions, ["g"], commands, flash_members))
                self.assertEqual(result.images["g"], expected)
                self.assertEqual(result.state["fota"], [{"partition": "g", "image": "g.img",
                                                         "start": result.partition("g")["start"]}])
                entry = result.state["images"][-1]
                self.assertEqual(entry, {"name": "g", "image": "g.img", "format": "raw", "io": "out",
                                         "size": len(expected)})

    def test_single_partitions(self):
        partitions = [part("pa", "8KiB"), part("pb", "8KiB"), part("pc", "8KiB")]
        result = self.ok(self.fota(partitions, ["pb", "pc"], [flash("b", "pb")]))
        self.assertEqual(result.state["fota"], [{"partition": "pb", "start": 8192, "image": "b.bin"},
                                                {"partition": "pc", "start": 16384}])
        self.assertIn('    Using already opened/generated image "b" with id "b.bin" ...\n', result.log)

    def test_a_partition_the_layout_no_longer_has_is_skipped_with_a_warning(self):
        partitions = [part("pa", "8KiB"), part("pb", "8KiB")]
        result = self.ok(self.fota(partitions, ["gone", "pb"], [flash("b", "pb")]))
        self.assertEqual(result.state["fota"], [{"partition": "gone"},
                                                {"partition": "pb", "start": 8192, "image": "b.bin"}])
        self.assertIn('    warning: fota partition "gone" not found in the partition layout; skipped.\n', result.log)

    def test_lists_that_cannot_be_made(self):
        cases = [
            ([part("g", format="part", partitions=[part("pa", "6000")])], ["g"], [flash("a", "pa")],
             'error: image "a" padded to 8192 bytes is larger than partition "pa".\nUnexpect error!\n'),
            ([part("pa", "8KiB")], ["pa"], [flash("gone", "pa")], 'error: no image "gone" defined in template.\n'),
        ]
        for partitions, fota, commands, line in cases:
            with self.subTest(line):
                self.fails(self.fota(partitions, fota, commands), line)


if __name__ == "__main__":
    unittest.main()
