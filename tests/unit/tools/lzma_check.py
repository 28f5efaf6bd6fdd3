"""Checks the lzma tool's files with xz and Python's lzma module."""
import lzma
import os
import random
import shutil
import struct
import subprocess
import unittest

from tool_fixture import ToolCase

HEADER_PROPERTIES = bytes([0x30, 0x00, 0x10, 0x00, 0x00])


def mixed_data(size, seed):
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghij ") for _ in range(rng.randint(2, 9))) for _ in range(200)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) if rng.random() < 0.8 else rng.randbytes(rng.randint(1, 40))
    return bytes(out[:size])


INPUTS = [
    ("empty", b""),
    ("one byte", b"\x00"),
    ("text", mixed_data(100_000, 1)),
    ("random", random.Random(2).randbytes(70_000)),
    ("zeros", bytes(1 << 20)),
    ("64 KiB", mixed_data(65536, 3)),
    ("64 KiB + 1", mixed_data(65537, 4)),
]


class LzmaTest(ToolCase):
    def compress(self, data, position=0):
        src = self.input_fd(data, position=position)
        out, path = self.output_fd()
        result = self.run_tool("lzma", "e", src, out)
        return result, self.read(path)

    def decompress(self, data, mode="d"):
        src = self.input_fd(data)
        out, path = self.output_fd()
        result = self.run_tool("lzma", mode, src, out)
        return result, self.read(path)

    def test_files_decode_elsewhere(self):
        for name, data in INPUTS:
            with self.subTest(input=name):
                result, packed = self.compress(data)
                self.assertEqual((result.code, result.stdout, result.stderr), (0, "", ""))
                self.assertEqual(packed[:5], HEADER_PROPERTIES)
                self.assertEqual(struct.unpack("<Q", packed[5:13])[0], len(data))
                self.assertEqual(lzma.decompress(packed, format=lzma.FORMAT_ALONE), data)
                xz = subprocess.run(["xz", "--format=lzma", "-dc"], input=packed,
                                    capture_output=True, check=True)
                self.assertEqual(xz.stdout, data)
                result, back = self.decompress(packed, mode="D")
                self.assertEqual(result.code, 0)
                self.assertEqual(back, data)

    def test_empty_input_is_header_and_end_marker(self):
        _, packed = self.compress(b"")
        self.assertEqual(packed[:13], HEADER_PROPERTIES + bytes(8))
        self.assertLessEqual(len(packed), 13 + 16)

    def test_compresses(self):
        data = b"".join(b"line %d of the device log\n" % i for i in range(10_000))
        _, packed = self.compress(data)
        self.assertLess(len(packed), len(data) // 4)

    def test_input_not_at_start(self):
        data = mixed_data(20_000, 6)
        result, packed = self.compress(data, position=5000)
        self.assertEqual(result.code, 0)
        self.assertEqual(struct.unpack("<Q", packed[5:13])[0], 15000)
        self.assertEqual(lzma.decompress(packed, format=lzma.FORMAT_ALONE), data[5000:])
        # A descriptor already read to its end gives an empty file.
        result, packed = self.compress(data, position=len(data))
        self.assertEqual(result.code, 0)
        self.assertEqual(packed[:13], HEADER_PROPERTIES + bytes(8))
        self.assertEqual(lzma.decompress(packed, format=lzma.FORMAT_ALONE), b"")

    def test_decodes_foreign_files(self):
        data = mixed_data(150_000, 7)
        # Files of unknown size (all ones) that end with the end marker.
        made = {"python": lzma.compress(data, format=lzma.FORMAT_ALONE)}
        if shutil.which("xz"):
            made["xz"] = subprocess.run(["xz", "--format=lzma", "-c", "-3"], input=data,
                                        capture_output=True, check=True).stdout
        _, ours = self.compress(data)
        made["huge dictionary"] = ours[:1] + b"\xff\xff\xff\xff" + ours[5:]
        for maker, packed in made.items():
            with self.subTest(maker=maker):
                result, back = self.decompress(packed, mode="d")
                self.assertEqual(result.code, 0)
                self.assertEqual(back, data)

    def test_damaged_files_fail_silently(self):
        data = mixed_data(100_000, 8)
        _, packed = self.compress(data)
        flipped = bytearray(packed)
        for i in range(200, len(flipped), 97):
            flipped[i] ^= 0x5A
        longer = bytearray(packed)
        struct.pack_into("<Q", longer, 5, len(data) + 10)
        unknown = lzma.compress(data, format=lzma.FORMAT_ALONE)
        cases = [
            # The end marker alone may go: the data are complete before it.
            ("cut end", packed[:-20]),
            ("cut half", packed[:len(packed) // 2]),
            ("header only", packed[:13]),
            ("short header", packed[:7]),
            ("flipped bytes", bytes(flipped)),
            ("size beyond stream", bytes(longer)),
            ("bad properties", b"\xff" + packed[1:]),
            ("unknown size, no end marker", unknown[:-6]),
        ]
        for name, damaged in cases:
            with self.subTest(case=name):
                result, _ = self.decompress(damaged)
                self.assertEqual((result.code, result.stdout, result.stderr), (1, "", ""))

    def test_argument_vectors(self):
        src = self.input_fd(b"abc")
        out, _ = self.output_fd()
        cases = [
            ([], 0),
            (["e", src], 1),
            (["e", src, out, out], 1),
            (["ee", src, out], 1),
            (["x", src, out], 1),
            (["", src, out], 1),
            (["e", "-1", out], 1),
            (["e", src, "-1"], 1),
            (["d", "abc", out], 1),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                result = self.run_tool("lzma", *args)
                self.assertEqual((result.code, result.stdout, result.stderr), (code, "", ""))


if __name__ == "__main__":
    unittest.main()
