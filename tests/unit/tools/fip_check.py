"""Checks fiptool's packages with a reader of the published FIP layout."""
import hashlib
import os
import struct
import unittest
import uuid as uuidlib

from tool_fixture import ToolCase

TOC_NAME = 0xAA640001
TOC_SERIAL = 0x12345678

# Option of every known image and the UUID it is stored under, in table order.
IMAGE_UUIDS = [
    ("scp-fwu-cfg", "65922703-2F74-E644-8DFF-579AC1FF0610"),
    ("ap-fwu-cfg", "60B3EB37-C1E5-EA41-9DF3-19EDA11F6801"),
    ("fwu", "4F511D11-2BE5-4E49-B4C5-83C2F715840A"),
    ("fwu-cert", "71408AB2-18D6-874C-8B2E-C6DCCD50F096"),
    ("tb-fw", "5FF9EC0B-4D22-3E4D-A544-C39D81C73F0A"),
    ("scp-fw", "9766FD3D-89BE-E849-AE5D-78A140608213"),
    ("soc-fw", "47D4086D-4CFE-9846-9B95-2950CBBD5A00"),
    ("tos-fw", "05D0E189-53DC-1347-8D2B-500A4B7A3E38"),
    ("tos-fw-extra1", "0B70C29B-2A5A-7840-9F65-0A5682738288"),
    ("tos-fw-extra2", "8EA87BB1-CFA2-3F4D-85FD-E7BBA50220D9"),
    ("nt-fw", "D6D0EEA7-FCEA-D54B-9782-9934F234B6E4"),
    ("nt-cp", "77C4F476-1B94-417C-B343-B0EA443AACD7"),
    ("nt-dsp", "8ABD24EB-E069-4ACD-8815-30A950B93A2B"),
    ("nt-app", "AE72A47C-7403-11EA-B136-9F37B4322D68"),
    ("nt-logo", "86355091-8688-4D0A-8907-6C86DE862C10"),
    ("nt-updater", "E78339C0-CBFF-4FF1-96D7-5A9834A92F4C"),
    ("nt-user1", "8E2491F2-7409-11EA-A9D0-8B58BB476530"),
    ("nt-user2", "DE298586-7409-11EA-B457-738508D6F29A"),
    ("nt-user3", "1D7F4D92-740A-11EA-B175-5FE0B30BA571"),
    ("nt-user4", "E645E411-EB9C-4E2A-BBCE-5C21290D6D8A"),
    ("nt-user5", "C909831A-9E8E-4132-9A60-B9D326862420"),
    ("nt-user6", "B140D442-F0F8-4A09-8F9D-9F317C3184DB"),
    ("nt-user7", "4AD8560E-4C06-48CB-B59B-B75AFA699C9B"),
    ("nt-user8", "384034C4-41A7-486D-B3A8-200F3B271D03"),
    ("nt-user9", "55651BC1-41E2-45D4-B3BF-446195309D2C"),
    ("hw-config", "08B8F1D9-C9CF-9349-A962-6FBC6B7265CC"),
    ("tb-fw-config", "6C0458FF-AF6B-7D4F-82ED-AA27BC69BFD2"),
    ("soc-fw-config", "9979814B-0376-FB46-8C8E-8D267F7859E0"),
    ("tos-fw-config", "26257C1A-DBC6-7F47-8D96-C4C4B0248021"),
    ("nt-fw-config", "28DA9815-93E8-7E44-AC66-1AAF801550F9"),
    ("rot-cert", "862D1D72-F860-E411-920B-8BE762160F24"),
    ("trusted-key-cert", "827EE890-F860-E411-A1B4-777A21B4F94C"),
    ("scp-fw-key-cert", "024221A1-F860-E411-8D9B-F33C0E15A014"),
    ("soc-fw-key-cert", "8AB8BECC-F960-E411-9AD0-EB4822D8DCF8"),
    ("tos-fw-key-cert", "9477D603-FB60-E411-85DD-B7105B8CEE04"),
    ("nt-fw-key-cert", "8AD5832A-FB60-E411-8AAF-DF30BBC49859"),
    ("tb-fw-cert", "D6E269EA-5D63-E411-8D8C-9FBABE9956A5"),
    ("scp-fw-cert", "44BE6F04-5E63-E411-B28B-73D8EAAE9656"),
    ("soc-fw-cert", "E2B20C20-5E63-E411-9CE8-ABCCF92BB666"),
    ("tos-fw-cert", "A49F4411-5E63-E411-8728-3F05722AF33D"),
    ("nt-fw-cert", "8EC4C1F3-5D63-E411-A7A9-87EE40B23FA7"),
    ("nt-cp-cert", "263102FB-F98E-42F8-98DF-B0E1D3518E54"),
    ("nt-dsp-cert", "2BCAE7A1-390F-43D2-8258-45D563E00D57"),
    ("nt-app-cert", "F512B774-7402-11EA-87F2-8708EDBFECFB"),
    ("nt-logo-cert", "F4CBB510-45BA-48E2-97B4-6AC697A76957"),
    ("nt-updater-cert", "225FF67A-F2BE-4F79-A7C5-FEB597F0DDD4"),
    ("nt-user1-cert", "7B3C6220-740B-11EA-9675-E31A253972C0"),
    ("nt-user2-cert", "C00F2108-740B-11EA-9D9B-EB7CA5D3CC6D"),
    ("nt-user3-cert", "E5B87E68-740B-11EA-88D3-9F0BE4E526AA"),
    ("nt-user4-cert", "593DF5EC-E53C-426E-8BAF-5B06CE645645"),
    ("nt-user5-cert", "D5BC1473-E879-4102-BCD1-4E16F7CF4701"),
    ("nt-user6-cert", "314B8585-8FD9-40EF-8A02-7F7A973BE1BE"),
    ("nt-user7-cert", "69EB1501-2EB1-4A80-A334-3D62149F8EEA"),
    ("nt-user8-cert", "E775786E-FE4D-4474-94BD-8999A37E2C42"),
    ("nt-user9-cert", "4D9E7374-C943-4044-8E5F-669FB6118D22"),
]
UUID_OF = dict(IMAGE_UUIDS)


def uuid_bytes(text):
    # Stored in the order of the hex pairs of the text.
    return uuidlib.UUID(text).bytes


def parse_fip(data):
    """Header and entries of a package; raises AssertionError on a bad layout."""
    assert len(data) >= 16, "shorter than the header"
    name, serial, flags = struct.unpack_from("<IIQ", data, 0)
    entries = []
    pos = 16
    while True:
        assert pos + 40 <= len(data), "no terminator entry"
        raw_uuid, offset, size, eflags = struct.unpack_from("<16sQQQ", data, pos)
        pos += 40
        if raw_uuid == bytes(16):
            terminator = (offset, size, eflags)
            break
        entries.append({"uuid": raw_uuid, "offset": offset, "size": size, "flags": eflags})
    return {"name": name, "serial": serial, "flags": flags, "entries": entries,
            "terminator": terminator, "metadata": pos}


class FipLayoutTest(ToolCase):
    def create(self, *options, images=()):
        """Runs create with (option, bytes) images; returns the result and package."""
        args = []
        for option, data in images:
            args += [option, self.input_fd(data)]
        out, path = self.output_fd()
        result = self.run_tool("fiptool", "create", *options, *args, out)
        return result, self.read(path)

    def assert_sound(self, data, fip, images):
        """Every entry inside the file, payloads equal, gaps and tail zero."""
        self.assertEqual((fip["name"], fip["serial"]), (TOC_NAME, TOC_SERIAL))
        self.assertEqual(fip["terminator"][1:], (0, 0))
        self.assertEqual(len(data), fip["terminator"][0])
        covered = bytearray(len(data))
        covered[:fip["metadata"]] = b"\1" * fip["metadata"]
        for entry, payload in zip(fip["entries"], images):
            self.assertEqual(entry["flags"], 0)
            self.assertEqual(entry["size"], len(payload))
            self.assertEqual(data[entry["offset"]:entry["offset"] + entry["size"]], payload)
            covered[entry["offset"]:entry["offset"] + entry["size"]] = b"\1" * entry["size"]
        for i, used in enumerate(covered):
            if not used:
                self.assertEqual(data[i], 0, "byte %d of a gap" % i)

    def test_two_images_aligned(self):
        a, b = os.urandom(100), os.urandom(10)
        result, data = self.create("--align", "4", images=[("--nt-fw", b), ("--tb-fw", a)])
        self.assertEqual(result.code, 0, result.stderr)
        fip = parse_fip(data)
        # Table order, not command-line order.
        self.assertEqual([e["uuid"] for e in fip["entries"]],
                         [uuid_bytes(UUID_OF["tb-fw"]), uuid_bytes(UUID_OF["nt-fw"])])
        self.assertEqual([(e["offset"], e["size"]) for e in fip["entries"]], [(136, 100), (236, 10)])
        self.assertEqual(fip["terminator"][0], 248)
        self.assertEqual(fip["flags"], 0)
        self.assert_sound(data, fip, [a, b])

        _, again = self.create("--align", "4", images=[("--tb-fw", a), ("--nt-fw", b)])
        self.assertEqual(again, data)

    def test_no_images(self):
        for align, length in [("1", 56), ("4096", 4096), ("0x20", 64)]:
            with self.subTest(align=align):
                result, data = self.create("--align", align)
                self.assertEqual(result.code, 0, result.stderr)
                fip = parse_fip(data)
                self.assertEqual(fip["entries"], [])
                self.assertEqual(len(data), length)
                self.assert_sound(data, fip, [])

    def test_large_alignment_pads_quickly(self):
        out, path = self.output_fd()
        result = self.run_tool("fiptool", "create", "--align", "0x40000000", "--tb-fw",
                               self.input_fd(b"abc"), out)
        self.assertEqual(result.code, 0, result.stderr)
        self.assertEqual(os.path.getsize(path), 0x80000000)
        with open(path, "rb") as f:
            fip = parse_fip(f.read(4096))
            f.seek(0x40000000)
            self.assertEqual(f.read(4), b"abc\0")
            f.seek(0x80000000 - 4096)
            self.assertEqual(f.read(), bytes(4096))
        self.assertEqual([(e["offset"], e["size"]) for e in fip["entries"]], [(0x40000000, 3)])
        self.assertEqual(fip["terminator"][0], 0x80000000)

    def test_every_table_image(self):
        images = [("--" + option, os.urandom(1 + i * 7)) for i, (option, _) in enumerate(IMAGE_UUIDS)]
        result, data = self.create("--align", "16", images=list(reversed(images)))
        self.assertEqual(result.code, 0, result.stderr)
        fip = parse_fip(data)
        self.assertEqual([e["uuid"] for e in fip["entries"]],
                         [uuid_bytes(text) for _, text in IMAGE_UUIDS])
        for entry in fip["entries"]:
            self.assertEqual(entry["offset"] % 16, 0)
        self.assert_sound(data, fip, [payload for _, payload in images])

    def test_explicit_offset(self):
        a, b = os.urandom(100), os.urandom(10)
        result, data = self.create(
            "--offset", "uuid=%s,offset=0x80000" % UUID_OF["tb-fw"].lower(), "--align", "4",
            images=[("--tb-fw", a), ("--nt-fw", b)])
        self.assertEqual(result.code, 0, result.stderr)
        fip = parse_fip(data)
        tb, nt = fip["entries"]
        self.assertEqual((tb["offset"], tb["size"]), (0x80000, 100))
        # B takes the place A would have had; A's bytes are absent.
        self.assertEqual((nt["offset"], nt["size"]), (136, 10))
        self.assertEqual(fip["terminator"][0], 148)
        self.assertEqual(len(data), 148)
        self.assertEqual(data[136:146], b)
        self.assertNotIn(a, data)

    def test_platform_flags(self):
        for flags, header in [("0x3", 0x3 << 32), ("ffff", 0xFFFF << 32), ("0", 0)]:
            with self.subTest(flags=flags):
                result, data = self.create("--plat-toc-flags", flags)
                self.assertEqual(result.code, 0, result.stderr)
                self.assertEqual(parse_fip(data)["flags"], header)

    def test_blobs(self):
        known, new = os.urandom(33), os.urandom(20)
        new_uuid = "01234567-89AB-CDEF-0123-456789ABCDEF"
        args = ["--blob", "uuid=%s,file=%s" % (new_uuid, self.input_fd(new)),
                "--blob", "file=%s,uuid=%s" % (self.input_fd(known), UUID_OF["soc-fw"])]
        out, path = self.output_fd()
        result = self.run_tool("fiptool", "create", *args, "--nt-fw", self.input_fd(b"x"), out)
        self.assertEqual(result.code, 0, result.stderr)
        data = self.read(path)
        fip = parse_fip(data)
        # The known UUID keeps its table place; the new one comes last.
        self.assertEqual([e["uuid"] for e in fip["entries"]],
                         [uuid_bytes(UUID_OF["soc-fw"]), uuid_bytes(UUID_OF["nt-fw"]),
                          uuid_bytes(new_uuid)])
        self.assert_sound(data, fip, [known, b"x", new])

    def test_output_replaces_old_content(self):
        out, path = self.output_fd()
        os.write(int(out), b"\xAA" * 10000)
        result = self.run_tool("fiptool", "create", "--align", "64", "--tb-fw",
                               self.input_fd(b"abc"), out)
        self.assertEqual(result.code, 0, result.stderr)
        data = self.read(path)
        self.assert_sound(data, parse_fip(data), [b"abc"])

    def test_bad_create_arguments(self):
        tb = UUID_OF["tb-fw"]
        cases = [
            (["--align", "3"], "ERROR: Invalid alignment: 3"),
            (["--align", "0"], "ERROR: Invalid alignment: 0"),
            (["--align", "8x"], "ERROR: Invalid alignment: 8x"),
            (["--plat-toc-flags", "0x10000"], "ERROR: Invalid platform ToC flags: 0x10000"),
            (["--plat-toc-flags", "zz"], "ERROR: Invalid platform ToC flags: zz"),
            (["--offset", "uuid=%s,offset=12ab" % tb], "ERROR: Invalid offset address: 12ab"),
            (["--offset", "uuid=%s,offset=0" % tb], "fiptool create [opts]"),
            (["--offset", "offset=0x1000"], "fiptool create [opts]"),
            (["--offset", "uuid=00000000-0000-0000-0000-000000000000,offset=16"],
             "fiptool create [opts]"),
            (["--blob", "uuid=not-a-uuid,file=3"], "ERROR: Invalid UUID: not-a-uuid"),
            (["--blob", "uuid=%s" % tb], "fiptool create [opts]"),
            (["--tb-fw", "-1"], "ERROR: fopen -1: Bad file descriptor"),
            (["--tb-fw", "abc"], "ERROR: fopen abc: Bad file descriptor"),
            (["--tb-fw", "9999"], "ERROR: fopen 9999: Bad file descriptor"),
            (["--bogus", "1"], "create: unrecognized option '--bogus'"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                out, path = self.output_fd()
                result = self.run_tool("fiptool", "create", *options, out)
                self.assertEqual(result.code, 1)
                self.assertIn(message, result.stderr + result.stdout)

    def test_image_not_at_start(self):
        image = self.input_fd(os.urandom(64), position=10)
        out, _ = self.output_fd()
        result = self.run_tool("fiptool", "create", "--tb-fw", image, out)
        self.assertEqual(result.code, 1)
        self.assertIn("ERROR: Failed to read %s" % image, result.stderr)

    def test_usage_and_version_results(self):
        cases = [
            ([], 1, "usage: fiptool [--verbose] <command> [<args>]"),
            (["--verbose"], 1, "usage: fiptool"),
            (["nosuch"], 1, "usage: fiptool"),
            (["-x", "create"], 1, "fiptool: invalid option -- 'x'"),
            (["create"], 1, "fiptool create [opts] FIP_FILENAME"),
            (["help", "create"], 1, "Specific images are packed with the following options:"),
            (["help", "info"], 1, "fiptool info FIP_FILENAME"),
            (["help", "nosuch"], 0, "No help for subcommand 'nosuch'"),
            (["version"], 0, "Unknown version"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                result = self.run_tool("fiptool", *args)
                self.assertEqual(result.code, code)
                self.assertIn(text, result.stdout + result.stderr)


class FipReadingTest(ToolCase):
    def package(self, images):
        args = []
        for option, data in images:
            args += [option, self.input_fd(data)]
        out, path = self.output_fd("pkg.fip")
        result = self.run_tool("fiptool", "create", *args, out)
        self.assertEqual(result.code, 0, result.stderr)
        return path

    def test_info_lists_images(self):
        a = os.urandom(100)
        path = self.package([("--tb-fw", a), ("--nt-fw-cert", b"cert")])
        result = self.run_tool("fiptool", "--verbose", "info", path)
        self.assertEqual(result.code, 0, result.stderr)
        self.assertIn("toc_header[name]: 0xAA640001", result.stdout)
        self.assertIn('Trusted Boot Firmware BL2: offset=0x88, size=0x64, cmdline="--tb-fw", '
                      "sha256=" + hashlib.sha256(a).hexdigest(), result.stdout)
        self.assertIn('Non-Trusted Firmware content certificate: offset=0xEC, size=0x4, '
                      'cmdline="--nt-fw-cert"', result.stdout)

    def test_damaged_packages(self):
        good = self.read(self.package([("--tb-fw", os.urandom(100))]))
        bad_offset = bytearray(good)
        struct.pack_into("<Q", bad_offset, 16 + 16, len(good) - 50)
        cases = [
            ("short", good[:8], "FIP {} is truncated"),
            ("noname", b"\0" * 4 + good[4:], "{} is not a FIP file"),
            ("noterm", good[:40], "FIP {} does not have a ToC terminator entry"),
            ("beyond", bytes(bad_offset), "FIP {} is corrupted"),
        ]
        for name, data, message in cases:
            with self.subTest(name=name):
                path = self.path(name)
                with open(path, "wb") as f:
                    f.write(data)
                result = self.run_tool("fiptool", "info", path)
                self.assertEqual(result.code, 1)
                self.assertIn("ERROR: " + message.format(path), result.stderr)

    def test_update_unpack_remove(self):
        a, b, c = os.urandom(100), os.urandom(10), os.urandom(7)
        path = self.package([("--tb-fw", a), ("--nt-fw", b)])
        updated = self.path("updated.fip")
        result = self.run_tool("fiptool", "update", "--nt-fw", self.input_fd(c),
                               "--plat-toc-flags", "0x5", "--out", updated, path)
        self.assertEqual(result.code, 0, result.stderr)
        fip = parse_fip(self.read(updated))
        self.assertEqual(fip["flags"], 5 << 32)
        self.assert_sound_payloads(updated, [a, c])

        folder = self.path("unpacked")
        os.mkdir(folder)
        result = self.run_tool("fiptool", "unpack", "--out", folder, updated)
        self.assertEqual(result.code, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(folder)), ["nt-fw.bin", "tb-fw.bin"])
        self.assertEqual(self.read(os.path.join(folder, "tb-fw.bin")), a)
        result = self.run_tool("fiptool", "unpack", "--out", folder, updated)
        self.assertIn("File %s/tb-fw.bin already exists, use --force to overwrite it" % folder,
                      result.stderr)

        removed = self.path("removed.fip")
        result = self.run_tool("fiptool", "remove", "--tb-fw", "--out", removed, updated)
        self.assertEqual(result.code, 0, result.stderr)
        self.assert_sound_payloads(removed, [c])
        result = self.run_tool("fiptool", "remove", "--tb-fw", "--out", removed, updated)
        self.assertEqual(result.code, 1)

    def assert_sound_payloads(self, path, payloads):
        data = self.read(path)
        fip = parse_fip(data)
        self.assertEqual(len(data), fip["terminator"][0])
        self.assertEqual([data[e["offset"]:e["offset"] + e["size"]] for e in fip["entries"]],
                         payloads)


if __name__ == "__main__":
    unittest.main()
