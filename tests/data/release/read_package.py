#!/usr/bin/env python3
"""Reads what the release generator wrote, with Python's zipfile, struct and
zlib alone, and prints it as JSON.

  read_package.py package PKG   {"entries": [ENTRY...], "download": plan,
                                 "table": TABLE of partition.bin, "names": [...]}
  read_package.py table FILE    TABLE of a partition table file

ENTRY: {"name", "method" ("deflated"/"stored"), "offset" (of the data in the
        archive), "time" ([y, m, d, H, M, S] as stored), "size", "sha256",
        "crc" (the stored CRC-32), "crc_ok" (it is that of the data)}
TABLE: {"magic" ("BTPA"/"BTPB"), "length", "count", "crc_ok", "zero_tail"
        (unused bytes are zero), "entries": [{"name", "type" (the whole
        16-byte field, trailing zeros cut, NUL shown as "\\u0000"), "start",
        "size", "vstart", "vsize", "depth"}]}; all-ones values print as -1.
"""
import hashlib
import json
import struct
import sys
import zipfile
import zlib


def unset(value, bits):
    return -1 if value == (1 << bits) - 1 else value


def text(field):
    return field.split(b"\0", 1)[0].decode("latin-1")


def read_table(data):
    magic = data[:4].decode("latin-1")
    count = struct.unpack_from("<I", data, 4)[0]
    table = {"magic": magic, "length": len(data), "count": count, "entries": []}
    if magic == "BTPA":
        size, width, base, depth_format = 68, 32, 8, "<I"
        table["crc_ok"] = struct.unpack_from("<I", data, 2184)[0] == zlib.crc32(data[:2184])
        used_end = base + count * size
        table["zero_tail"] = len(data) == 2188 and not any(data[used_end:2184])
    else:
        size, width, base, depth_format = 88, 64, 16, "<B"
        stored = struct.unpack_from("<I", data, 8)[0]
        table["crc_ok"] = stored == zlib.crc32(data[:8] + b"\0" * 4 + data[12:])
        table["zero_tail"] = len(data) == base + count * size and data[12:16] == b"\0" * 4 and all(
            not any(data[base + i * size + 81:base + (i + 1) * size]) for i in range(count))
    number = "<I" if width == 32 else "<Q"
    step = width // 8
    for i in range(count):
        at = base + i * size
        entry = {"name": text(data[at:at + 32]), "type": data[at + 32:at + 48].rstrip(b"\0").decode("latin-1")}
        name_field = data[at:at + 32]
        entry["name_padded"] = not any(name_field[len(entry["name"]):])
        for k, key in enumerate(("start", "size", "vstart", "vsize")):
            entry[key] = unset(struct.unpack_from(number, data, at + 48 + k * step)[0], width)
        depth = struct.unpack_from(depth_format, data, at + 48 + 4 * step)[0]
        entry["depth"] = unset(depth, 32 if width == 32 else 8)
        table["entries"].append(entry)
    return table


def read_package(path):
    raw = open(path, "rb").read()
    result = {"entries": [], "length": len(raw)}
    with zipfile.ZipFile(path) as archive:
        if archive.testzip() is not None:
            raise SystemExit("bad CRC in " + path)
        for info in archive.infolist():
            name_length, extra_length = struct.unpack_from("<HH", raw, info.header_offset + 26)
            data = archive.read(info)
            result["entries"].append({
                "name": info.filename,
                "method": {zipfile.ZIP_DEFLATED: "deflated", zipfile.ZIP_STORED: "stored"}.get(
                    info.compress_type, str(info.compress_type)),
                "offset": info.header_offset + 30 + name_length + extra_length,
                "time": list(info.date_time),
                "size": info.file_size,
                "sha256": hashlib.sha256(data).hexdigest(),
                "crc": info.CRC,
                "crc_ok": zlib.crc32(data) == info.CRC,
            })
        names = archive.namelist()
        result["names"] = names
        if "download.json" in names:
            result["download"] = json.loads(archive.read("download.json"))
        table = archive.read("partition.bin") if "partition.bin" in names else b""
        if table[:4] in (b"BTPA", b"BTPB"):
            result["table"] = read_table(table)
    return result


def main():
    kind, path = sys.argv[1:3]
    if kind == "table":
        result = read_table(open(path, "rb").read())
    else:
        result = read_package(path)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
