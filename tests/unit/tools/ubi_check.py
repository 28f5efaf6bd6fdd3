"""Checks ubinize's images with a reader of the published UBI on-flash layout."""
import os
import struct
import unittest
import zlib

from tool_fixture import ToolCase

EC_MAGIC = b"UBI#"
VID_MAGIC = b"UBI!"
LAYOUT_VOLUME_ID = 0x7FFFEFFF
VTBL_RECORD = 172
SEQ = 1264146517


def ubi_crc(data):
    # Reflected CRC-32 from 0xFFFFFFFF without the final inversion.
    return zlib.crc32(data) ^ 0xFFFFFFFF


def parse_ec(peb):
    magic, version, ec, vid_off, data_off, seq = struct.unpack_from(">4sB3xQIII", peb, 0)
    (crc,) = struct.unpack_from(">I", peb, 60)
    assert magic == EC_MAGIC, "EC magic"
    assert crc == ubi_crc(peb[:60]), "EC header CRC"
    assert peb[28:60] == bytes(32), "EC padding"
    return {"version": version, "ec": ec, "vid_offset": vid_off, "data_offset": data_off,
            "seq": seq}


def parse_vid(peb, offset):
    hdr = peb[offset:offset + 64]
    (magic, version, vol_type, copy_flag, compat, vol_id, lnum, data_size, used_ebs, data_pad,
     data_crc, sqnum) = struct.unpack_from(">4sBBBBII4xIIII4xQ", hdr, 0)
    (crc,) = struct.unpack_from(">I", hdr, 60)
    assert magic == VID_MAGIC, "VID magic"
    assert crc == ubi_crc(hdr[:60]), "VID header CRC"
    return {"version": version, "type": vol_type, "copy_flag": copy_flag, "compat": compat,
            "vol_id": vol_id, "lnum": lnum, "data_size": data_size, "used_ebs": used_ebs,
            "data_pad": data_pad, "data_crc": data_crc, "sqnum": sqnum}


def parse_vtbl(data, count):
    records = []
    for i in range(count):
        rec = data[i * VTBL_RECORD:(i + 1) * VTBL_RECORD]
        (crc,) = struct.unpack_from(">I", rec, 168)
        assert crc == ubi_crc(rec[:168]), "volume table record %d CRC" % i
        reserved, alignment, data_pad, vol_type, upd, name_len = struct.unpack_from(">IIIBBH", rec)
        records.append({"reserved": reserved, "alignment": alignment, "data_pad": data_pad,
                        "type": vol_type, "upd_marker": upd,
                        "name": rec[16:16 + name_len].decode(), "flags": rec[144],
                        "empty": rec[:168] == bytes(168), "raw": rec})
    return records


def parse_image(data, peb_size):
    """EC and VID headers of every PEB, the volume table and each volume's LEBs."""
    assert len(data) % peb_size == 0 and len(data) >= 2 * peb_size, "image length"
    pebs = [data[i:i + peb_size] for i in range(0, len(data), peb_size)]
    ecs = [parse_ec(p) for p in pebs]
    first = ecs[0]
    vid_off, data_off = first["vid_offset"], first["data_offset"]
    leb_size = peb_size - data_off
    max_volumes = min(leb_size // VTBL_RECORD, 128)
    vids = [parse_vid(p, vid_off) for p in pebs]
    for ec in ecs:
        assert ec == first, "EC headers differ"
    for i in (0, 1):
        assert (vids[i]["vol_id"], vids[i]["lnum"], vids[i]["compat"], vids[i]["type"]) == \
            (LAYOUT_VOLUME_ID, i, 5, 1), "layout volume PEB %d" % i
    table = pebs[0][data_off:data_off + max_volumes * VTBL_RECORD]
    assert pebs[1][data_off:data_off + len(table)] == table, "the two volume table copies"
    assert set(pebs[0][data_off + len(table):]) <= {0xFF}, "after the volume table"
    volumes = {}
    for peb, vid in zip(pebs[2:], vids[2:]):
        volumes.setdefault(vid["vol_id"], []).append((vid, peb[data_off:]))
    return {"ec": first, "leb_size": leb_size, "max_volumes": max_volumes,
            "vtbl": parse_vtbl(table, max_volumes), "volumes": volumes, "pebs": pebs,
            "vid_offset": vid_off, "data_offset": data_off}


class UbiCase(ToolCase):
    def ubinize(self, ini, options=("--min-io-size=1", "--peb-size=4096", "--image-seq=%d" % SEQ),
                images=None):
        """Runs ubinize on an INI text whose {name} fields become image descriptors."""
        fds = {name: self.input_fd(data) for name, data in (images or {}).items()}
        ini_fd = self.input_fd(ini.format(**fds).encode())
        out, path = self.output_fd()
        result = self.run_tool("ubinize", "--output=" + out, *options, ini_fd)
        return result, self.read(path)

    def volume_data(self, image, vol_id, data_pad=0):
        lebs = image["volumes"][vol_id]
        self.assertEqual([vid["lnum"] for vid, _ in lebs], list(range(len(lebs))))
        usable = image["leb_size"] - data_pad
        return b"".join(leb[:usable] for _, leb in lebs), lebs


class UbiLayoutTest(UbiCase):
    def test_generator_style_image(self):
        payload = os.urandom(10000)
        ini = ("[rootfs-volume]\nmode=ubi\nimage={img}\nvol_id=0\nvol_size=10000\n"
               "vol_type=dynamic\nvol_name=rootfs\n")
        result, data = self.ubinize(ini, images={"img": payload})
        self.assertEqual(result.signed_code, 0, result.stderr)
        self.assertEqual(len(data), 4096 * 5)
        image = parse_image(data, 4096)
        self.assertEqual(image["ec"], {"version": 1, "ec": 0, "vid_offset": 64, "data_offset": 128,
                                       "seq": SEQ})
        self.assertEqual(image["max_volumes"], 23)
        vtbl = image["vtbl"]
        self.assertEqual({k: vtbl[0][k] for k in ("reserved", "alignment", "data_pad", "type",
                                                   "name", "flags")},
                         {"reserved": 3, "alignment": 1, "data_pad": 0, "type": 1,
                          "name": "rootfs", "flags": 0})
        for rec in vtbl[1:]:
            self.assertTrue(rec["empty"])
            self.assertEqual(struct.unpack(">I", rec["raw"][168:])[0], 0xF116C36B)
        content, lebs = self.volume_data(image, 0)
        self.assertEqual(content[:10000], payload)
        self.assertEqual(set(content[10000:]), {0xFF})
        for vid, _ in lebs:
            self.assertEqual((vid["type"], vid["compat"], vid["data_size"], vid["used_ebs"],
                              vid["data_crc"]), (1, 0, 0, 0, 0))

    def test_large_flash_geometry(self):
        payload = os.urandom(300 * 1024)
        ini = "[data]\nmode=ubi\nimage={img}\nvol_id=3\nvol_size=1MiB\nvol_name=data\n"
        result, data = self.ubinize(ini, ("-m", "2048", "-p", "128KiB", "-Q", "7"),
                                    {"img": payload})
        self.assertEqual(result.signed_code, 0, result.stderr)
        image = parse_image(data, 131072)
        self.assertEqual((image["vid_offset"], image["data_offset"], image["leb_size"],
                          image["max_volumes"]), (2048, 4096, 126976, 128))
        self.assertEqual(image["vtbl"][3]["reserved"], 9)
        self.assertEqual(len(image["volumes"][3]), 3)
        self.assertEqual(len(data), 131072 * 5)
        self.assertEqual(self.volume_data(image, 3)[0][:len(payload)], payload)

    def test_geometries(self):
        payload = os.urandom(40000)
        ini = "[v]\nmode=ubi\nimage={img}\nvol_id=0\nvol_name=v\nvol_type=dynamic\n"
        cases = [
            (("-m", "2048", "-p", "128KiB"), 131072, (2048, 4096, 126976, 128)),
            (("-m", "2048", "-s", "512", "-p", "128KiB"), 131072, (512, 2048, 129024, 128)),
            (("-m", "1", "-p", "4096"), 4096, (64, 128, 3968, 23)),
            (("-m", "512", "-p", "16KiB", "-O", "1024"), 16384, (1024, 1536, 14848, 86)),
        ]
        for options, peb, geometry in cases:
            with self.subTest(options=options):
                result, data = self.ubinize(ini, options, {"img": payload})
                self.assertEqual(result.signed_code, 0, result.stderr)
                image = parse_image(data, peb)
                self.assertEqual((image["vid_offset"], image["data_offset"], image["leb_size"],
                                  image["max_volumes"]), geometry)
                lebs = -(-len(payload) // image["leb_size"])
                self.assertEqual(len(data), peb * (2 + lebs))
                self.assertEqual(self.volume_data(image, 0)[0][:len(payload)], payload)

    def test_static_volume(self):
        payload = os.urandom(3968 * 2 + 100)
        ini = "[boot]\nmode=ubi\nimage={img}\nvol_id=1\nvol_type=static\nvol_name=boot\n"
        result, data = self.ubinize(ini, images={"img": payload})
        self.assertEqual(result.signed_code, 0, result.stderr)
        self.assertIn('volume size was not specified in section "boot"', result.stdout)
        image = parse_image(data, 4096)
        self.assertEqual(image["vtbl"][1]["type"], 2)
        self.assertEqual(image["vtbl"][1]["reserved"], 3)
        lebs = image["volumes"][1]
        sizes = [3968, 3968, 100]
        for (vid, leb), size, start in zip(lebs, sizes, (0, 3968, 7936)):
            self.assertEqual((vid["type"], vid["data_size"], vid["used_ebs"]), (2, size, 3))
            self.assertEqual(leb[:size], payload[start:start + size])
            self.assertEqual(vid["data_crc"], ubi_crc(payload[start:start + size]))

    def test_several_volumes(self):
        one, two = os.urandom(5000), os.urandom(700)
        ini = ("# two volumes and a section for something else\n"
               "[First]\r\nMODE = ubi\r\nimage={one}\r\nvol_id=7\r\nVol_Id=2\r\nvol_size=16KiB\r\n"
               "vol_name = \"first # volume\" ; comment\r\nvol_flags=autoresize\r\n"
               "[notes]\nmode=raw\nsomething=else\n"
               "[second]\nmode=ubi\nimage={two}\nvol_id=0\nvol_type=static\nvol_name='second'\n"
               "vol_alignment=512\nvol_flags=skip-check\nvol_size=\\\n 4KiB")
        result, data = self.ubinize(ini, images={"one": one, "two": two})
        self.assertEqual(result.signed_code, 0, result.stderr)
        image = parse_image(data, 4096)
        vtbl = image["vtbl"]
        self.assertEqual((vtbl[2]["name"], vtbl[2]["flags"], vtbl[2]["reserved"]),
                         ("first # volume", 1, 5))
        # 3968 % 512 = 384 bytes of padding in every LEB of the aligned volume.
        self.assertEqual((vtbl[0]["name"], vtbl[0]["flags"], vtbl[0]["alignment"],
                          vtbl[0]["data_pad"], vtbl[0]["reserved"]), ("second", 2, 512, 384, 2))
        self.assertEqual(len(image["volumes"]), 2)
        self.assertEqual(self.volume_data(image, 2)[0][:5000], one)
        vid, leb = image["volumes"][0][0]
        self.assertEqual((vid["data_pad"], vid["data_size"]), (384, 700))
        self.assertEqual(leb[:700], two)
        # Volumes follow in section order.
        self.assertEqual([v["vol_id"] for v in (parse_vid(p, 64) for p in image["pebs"][2:])],
                         [2, 2, 0])

    def test_padded_volume_reserves_its_eraseblocks(self):
        # 3968-byte LEBs hold 3584 bytes at an alignment of 512: 7936 bytes need 3.
        payload = os.urandom(7936)
        ini = ("[v]\nmode=ubi\nimage={img}\nvol_id=0\nvol_type=static\nvol_name=v\n"
               "vol_alignment=512\n")
        result, data = self.ubinize(ini, images={"img": payload})
        self.assertEqual(result.signed_code, 0, result.stderr)
        image = parse_image(data, 4096)
        lebs = image["volumes"][0]
        self.assertEqual(image["vtbl"][0]["reserved"], 3)
        self.assertEqual([vid["used_ebs"] for vid, _ in lebs], [3, 3, 3])
        self.assertEqual(self.volume_data(image, 0, data_pad=384)[0][:7936], payload)

    def test_unknown_keys_are_ignored(self):
        payload = os.urandom(5000)
        ini = "[v]\nmode=ubi\nimage={img}\nvol_id=0\nvol_name=v\n"
        result, plain = self.ubinize(ini, images={"img": payload})
        self.assertEqual(result.signed_code, 0, result.stderr)
        result, extra = self.ubinize(ini + "vol_sise=1MiB\nowner=ops\n", images={"img": payload})
        self.assertEqual(result.signed_code, 0, result.stderr)
        self.assertEqual(extra, plain)

    def test_volume_without_image(self):
        ini = "[empty]\nmode=ubi\nvol_id=0\nvol_size=100KiB\nvol_name=spare\n"
        result, data = self.ubinize(ini)
        self.assertEqual(result.signed_code, 0, result.stderr)
        image = parse_image(data, 4096)
        self.assertEqual(len(data), 2 * 4096)
        self.assertEqual(image["vtbl"][0]["reserved"], 26)

    def test_image_sequence_and_erase_counter(self):
        ini = "[v]\nmode=ubi\nimage={img}\nvol_id=0\nvol_name=v\n"
        payload = os.urandom(5000)
        options = ("-m", "1", "-p", "4096", "-e", "12", "-x", "1", "-Q", "0x1234")
        _, first = self.ubinize(ini, options, {"img": payload})
        _, second = self.ubinize(ini, options, {"img": payload})
        self.assertEqual(first, second)
        self.assertEqual(parse_image(first, 4096)["ec"]["ec"], 12)
        self.assertEqual(parse_image(first, 4096)["ec"]["seq"], 0x1234)
        _, random_a = self.ubinize(ini, ("-m", "1", "-p", "4096"), {"img": payload})
        _, random_b = self.ubinize(ini, ("-m", "1", "-p", "4096"), {"img": payload})
        seq_a = parse_image(random_a, 4096)["ec"]["seq"]
        seq_b = parse_image(random_b, 4096)["ec"]["seq"]
        self.assertNotEqual(seq_a, seq_b)

    def test_help_and_version(self):
        for option, text in [("-V", "ubinize 2.1.0\n"), ("--help", "Usage: ubinize [options] <ini-file>")]:
            with self.subTest(option=option):
                result = self.run_tool("ubinize", option)
                self.assertEqual(result.code, 0)
                self.assertIn(text, result.stdout)


class UbiErrorTest(UbiCase):
    def test_bad_sections(self):
        base = "[vol]\nmode=ubi\nimage={img}\nvol_id=0\nvol_name=vol\n"
        cases = [
            (base + "[b]\nmode=ubi\nvol_id=0\nvol_size=1\nvol_name=b\n",
             'volume IDs must be unique, but ID 0 in section "b" is not'),
            (base + "[b]\nmode=ubi\nvol_id=1\nvol_size=1\nvol_name=vol\n",
             'volume name must be unique, but name "vol" in section "b" is not'),
            ("[vol]\nmode=ubi\nimage=-1\nvol_id=0\nvol_name=vol\n",
             'cannot stat "-1" referred from section "vol"'),
            ("[vol]\nmode=ubi\nimage=x1\nvol_id=0\nvol_name=vol\n",
             'cannot stat "x1" referred from section "vol"'),
            (base + "vol_size=999\n",
             'error in section "vol": size of the image file "{img}" is 1000, which is larger '
             "than volume size 999"),
            (base + "vol_alignment=0\n", 'volume alignment 0 in section "vol"'),
            (base + "vol_alignment=-4\n", 'negative volume alignement -4 in section "vol"'),
            (base + "vol_alignment=8192\n", "too large alignment 8192"),
            (base + "vol_type=fixed\n", 'invalid volume type "fixed" in section  "vol"'),
            (base + "vol_flags=fast\n", 'unknown flags "fast" in section "vol"'),
            (base + "vol_flags=skip-check\n", "skip-check is only valid for static volumes"),
            # A text that is not a whole number would become another id or alignment.
            (base + "vol_alignment=4k\n", 'bad "vol_alignment" key value "4k" (section "vol")'),
            ("[vol]\nmode=ubi\nimage={img}\nvol_id=l\nvol_name=vol\n",
             'bad "vol_id" key value "l" (section "vol")'),
            ("[vol]\nmode=ubi\nimage={img}\nvol_id=1x\nvol_name=vol\n",
             'bad "vol_id" key value "1x" (section "vol")'),
            (base + "vol_size=12XiB\n", 'bad "vol_size" key value "12XiB" (section "vol")'),
            ("[vol]\nmode=ubi\nvol_id=0\nvol_name=vol\n",
             'neither image file ("image=") nor volume size ("vol_size=") specified in section "vol"'),
            ("[vol]\nmode=ubi\nvol_id=0\nvol_type=static\nvol_name=vol\nvol_size=10\n",
             'image is not specified for static volume in section "vol"'),
            ("[vol]\nimage={img}\nvol_id=0\nvol_name=vol\n", '"mode" key not found in section "vol"'),
            ("[vol]\nmode=ubi\nimage={img}\nvol_name=vol\n", '"vol_id" key not found in section  "vol"'),
            ("[vol]\nmode=ubi\nimage={img}\nvol_id=-2\nvol_name=vol\n",
             'negative volume ID -2 in section "vol"'),
            ("[vol]\nmode=ubi\nimage={img}\nvol_id=23\nvol_name=vol\n",
             'too high volume ID 23 in section "vol", max. is 22'),
            ("[vol]\nmode=ubi\nimage={img}\nvol_id=0\n", '"vol_name" key not found in section "vol"'),
            ("[vol]\nmode=ubi\nimage={img}\nvol_id=0\nvol_name=%s\n" % ("n" * 128),
             'too long volume name in section "vol", max. is 127 characters'),
            ("[%s]\nmode=ubi\n" % ("s" * 129), "too long section name"),
            ("# nothing\n", 'no sections found the ini-file'),
            ("".join("[s%d]\nmode=x\n" % i for i in range(24)), "too many sections (24) in the ini-file"),
            (base + "[b]\nmode=ubi\nvol_id=1\nvol_size=1\nvol_name=b\nvol_flags=autoresize\n"
             "[c]\nmode=ubi\nvol_id=2\nvol_size=1\nvol_name=c\nvol_flags=autoresize\n",
             "only one volume is allowed to have auto-resize flag"),
        ]
        for ini, message in cases:
            with self.subTest(message=message):
                fd = self.input_fd(b"x" * 1000)
                result, _ = self.ubinize(ini.replace("{img}", fd))
                self.assertEqual(result.signed_code, -1, result.stdout)
                self.assertIn("ubinize: error!: " + message.replace("{img}", fd), result.stderr)

    def test_bad_ini_syntax(self):
        cases = [
            ("[vol\nmode=ubi\n", "iniparser: syntax error in {ini} (1):\n-> [vol\n"),
            ("[vol]\njust words\n", "iniparser: syntax error in {ini} (2):\n-> just words\n"),
            ("[vol]\nkey=\"open\n", "iniparser: syntax error in {ini} (2)"),
            ("[vol]\nkey=" + "v" * 1100 + "\n", "iniparser: input line too long in {ini} (2)\n"),
        ]
        for ini, message in cases:
            with self.subTest(message=message):
                ini_fd = self.input_fd(ini.encode())
                out, _ = self.output_fd()
                result = self.run_tool("ubinize", "-o", out, "-m", "1", "-p", "4096", ini_fd)
                self.assertEqual(result.signed_code, -1)
                self.assertIn(message.format(ini=ini_fd), result.stderr)
                self.assertIn('cannot load the input ini file "%s"' % ini_fd, result.stderr)

    def test_bad_options(self):
        ini = "[v]\nmode=ubi\nvol_id=0\nvol_size=1\nvol_name=v\n"
        cases = [
            (["-m", "3", "-p", "4096"], "min. I/O unit size should be power of 2"),
            (["-m", "0", "-p", "4096"], 'bad min. I/O unit size: "0"'),
            (["-m", "1", "-p", "4k"], 'bad physical eraseblock size: "4k"'),
            (["-m", "1", "-p", "4MiB"], "too high physical eraseblock size"),
            (["-m", "1"], "physical eraseblock size was not specified"),
            (["-p", "4096"], "min. I/O unit size was not specified"),
            (["-m", "512", "-s", "3", "-p", "4096"], "sub-page size should be power of 2"),
            (["-m", "512", "-s", "1024", "-p", "4096"], "sub-page cannot be larger than min. I/O unit"),
            (["-m", "2048", "-p", "3072"], "physical eraseblock should be multiple of min. I/O units"),
            (["-m", "1", "-p", "4096", "-O", "4040"], "bad VID header position"),
            (["-m", "1", "-p", "4096", "-O", "32"], "bad VID header position"),
            (["-m", "1", "-p", "4096", "-O", "100"], "VID header offset has to be multiple of min. I/O unit size"),
            (["-m", "1", "-p", "4096", "-O", "-8"], 'bad VID header offset: "-8"'),
            (["-m", "1", "-p", "4096", "-e", "x"], "ubinize: error!: strtoul: unable to parse the number 'x'"),
            (["-m", "1", "-p", "4096", "-x", "-1"], 'bad UBI version: "-1"'),
            (["-m", "1", "-p", "4096", "-Q", "seq"], 'bad UBI image sequence number: "seq"'),
            (["-m", "2048", "-p", "2048"], "too small for the UBI headers"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                result, _ = self.ubinize(ini, options)
                self.assertEqual(result.signed_code, -1)
                self.assertIn(message, result.stderr)

    def test_bad_command_lines(self):
        ini_fd = self.input_fd(b"[v]\nmode=ubi\nvol_id=0\nvol_size=1\nvol_name=v\n")
        out, _ = self.output_fd()
        cases = [
            (["-o", out, "-m", "1", "-p", "4096"], "input configuration file was not specified"),
            (["-o", out, "-m", "1", "-p", "4096", ini_fd, ini_fd],
             "more then one configuration file was specified"),
            (["-m", "1", "-p", "4096", ini_fd], "output file was not specified"),
            (["-o", "-1", "-m", "1", "-p", "4096", ini_fd], 'cannot open file "-1"'),
            (["-o", out, "-m", "1", "-p", "4096", "--", "-1"], "iniparser: cannot open -1"),
            (["--bogus", ini_fd], "ubinize: unrecognized option '--bogus'"),
            (["-vq", ini_fd], "ubinize: invalid option -- 'q'"),
            (["-o", out, "-m", "1", "-p"], "ubinize: option requires an argument -- 'p'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.run_tool("ubinize", *args)
                self.assertEqual(result.signed_code, -1)
                self.assertIn(message, result.stderr)

    def test_image_shorter_than_its_size(self):
        ini = "[v]\nmode=ubi\nimage={img}\nvol_id=0\nvol_name=v\n"
        fd = self.input_fd(b"y" * 5000, position=4000)
        result, _ = self.ubinize(ini.replace("{img}", fd))
        self.assertEqual(result.signed_code, -1)
        # 1000 of the first LEB's 3968 bytes arrive.
        self.assertIn("libubigen: error!: rd=0,cannot read 2968 bytes from the input file",
                      result.stderr)
        self.assertIn('ubinize: error!: cannot write volume for section "v"', result.stderr)

    def test_last_line_without_newline_is_read(self):
        payload = os.urandom(100)
        result, data = self.ubinize("[v]\nmode=ubi\nimage={img}\nvol_id=0\nvol_name=last",
                                    images={"img": payload})
        self.assertEqual(result.signed_code, 0, result.stderr)
        self.assertEqual(parse_image(data, 4096)["vtbl"][0]["name"], "last")


if __name__ == "__main__":
    unittest.main()
