#!/usr/bin/env python3
"""Builds release packages and partition tables for the download tests.

  make_package.py package RECIPE.json OUT   a zip as RECIPE describes
  make_package.py table TABLE.json OUT    the bytes of one partition table

RECIPE: {"entries": [ENTRY...], "broken": {...}}
ENTRY: {"name": N, and one of "json": value, "text": str, "size": n (bytes of
        "fill", default 0x5a), "table": TABLE, "file": path (its bytes); "compress": false to store;
        "link": true makes it a symbolic link whose target is its bytes}
broken: {"truncate": n} keeps the first n bytes (below 0: drops the last -n); {"not_zip": true} writes text;
        {"entry_size": {"name": N, "uncompressed": n}} patches the central
        directory's uncompressed size of entry N; {"flip_byte": {"name": N, "offset": k}}
        inverts byte k of entry N's stored data; {"bad_crc": N} changes the CRC-32
        of entry N in both its headers; {"declared": {"name": N, "uncompressed": n}}
        and {"method": {"name": N, "method": m}} set that field of entry N in both
        its headers.
TABLE: {"layout": "BTPA"|"BTPB", "entries": [{"name", "type", "start", "size",
        "vstart", "vsize", "depth"}], optional "count", "magic", "crc": "bad",
        "length"}; -1 stands for all ones.
"""
import io
import json
import struct
import sys
import zipfile
import zlib


def field(value, bits):
    return (1 << bits) - 1 if value == -1 else value


def encode_entry(entry, wide):
    name = entry.get("name", "").encode("latin-1")
    kind = entry.get("type", "").encode("latin-1")
    n = 64 if wide else 32
    numbers = [field(entry.get(k, 0), n) for k in ("start", "size", "vstart", "vsize")]
    if wide:
        depth = field(entry.get("depth", 0), 8)
        return struct.pack("<32s16sQQQQB7x", name, kind, *numbers, depth)
    return struct.pack("<32s16sIIIII", name, kind, *numbers, field(entry.get("depth", 0), 32))


def build_table(recipe):
    entries = recipe.get("entries", [])
    count = recipe.get("count", len(entries))
    if recipe.get("layout", "BTPA") == "BTPA":
        body = b"".join(encode_entry(e, False) for e in entries).ljust(32 * 68, b"\0")
        data = struct.pack("<II", recipe.get("magic", 0x41505442), count) + body
        crc = zlib.crc32(data)
        if recipe.get("crc") == "bad":
            crc ^= 1
        data += struct.pack("<I", crc)
    else:
        body = b"".join(encode_entry(e, True) for e in entries)
        head = struct.pack("<IIII", recipe.get("magic", 0x42505442), count, 0, 0)
        crc = zlib.crc32(head + body)
        if recipe.get("crc") == "bad":
            crc ^= 1
        data = head[:8] + struct.pack("<I", crc) + head[12:] + body
    length = recipe.get("length")
    if length is not None:
        data = data[:length].ljust(length, b"\0")
    return data


def entry_bytes(entry):
    if "json" in entry:
        return json.dumps(entry["json"], indent=3).encode()
    if "text" in entry:
        return entry["text"].encode()
    if "table" in entry:
        return build_table(entry["table"])
    if "file" in entry:
        with open(entry["file"], "rb") as f:
            return f.read()
    return bytes([entry.get("fill", 0x5A)]) * entry.get("size", 0)


def patch_entry_size(data, name, uncompressed):
    needle = name.encode()
    pos = data.find(b"PK\x01\x02")
    while pos >= 0:
        name_length = struct.unpack_from("<H", data, pos + 28)[0]
        if data[pos + 46:pos + 46 + name_length] == needle:
            return data[:pos + 24] + struct.pack("<I", uncompressed) + data[pos + 28:]
        pos = data.find(b"PK\x01\x02", pos + 4)
    raise SystemExit("no central directory entry " + name)


def local_header(data, name):
    needle = name.encode()
    pos = data.find(b"PK\x03\x04")
    while pos >= 0:
        name_length, extra_length = struct.unpack_from("<HH", data, pos + 26)
        if data[pos + 30:pos + 30 + name_length] == needle:
            return pos, pos + 30 + name_length + extra_length
        pos = data.find(b"PK\x03\x04", pos + 4)
    raise SystemExit("no local header " + name)


def flip_byte(data, name, offset):
    _, start = local_header(data, name)
    at = start + offset
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


def patch_crc(data, name):
    header, _ = local_header(data, name)
    crc = struct.unpack_from("<I", data, header + 14)[0] ^ 1
    data = data[:header + 14] + struct.pack("<I", crc) + data[header + 18:]
    needle = name.encode()
    pos = data.find(b"PK\x01\x02")
    while pos >= 0:
        name_length = struct.unpack_from("<H", data, pos + 28)[0]
        if data[pos + 46:pos + 46 + name_length] == needle:
            return data[:pos + 16] + struct.pack("<I", crc) + data[pos + 20:]
        pos = data.find(b"PK\x01\x02", pos + 4)
    raise SystemExit("no central directory entry " + name)


def patch_both_headers(data, name, local_at, central_at, width, value):
    """Sets a field of `width` bytes of entry N, at its offsets in the local
    header and in the central directory entry."""
    form = "<I" if width == 4 else "<H"
    header, _ = local_header(data, name)
    data = data[:header + local_at] + struct.pack(form, value) + data[header + local_at + width:]
    needle = name.encode()
    pos = data.find(b"PK\x01\x02")
    while pos >= 0:
        name_length = struct.unpack_from("<H", data, pos + 28)[0]
        if data[pos + 46:pos + 46 + name_length] == needle:
            return data[:pos + central_at] + struct.pack(form, value) + data[pos + central_at + width:]
        pos = data.find(b"PK\x01\x02", pos + 4)
    raise SystemExit("no central directory entry " + name)


def build_package(recipe):
    broken = recipe.get("broken", {})
    if broken.get("not_zip"):
        return b"this is not a zip archive\n" * 4
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for entry in recipe.get("entries", []):
            method = zipfile.ZIP_DEFLATED if entry.get("compress", True) else zipfile.ZIP_STORED
            info = zipfile.ZipInfo(entry["name"], (2024, 1, 1, 0, 0, 0))
            if entry.get("link"):
                # A symbolic link made on Unix: its bytes are the target.
                info.create_system = 3
                info.external_attr = 0o120777 << 16
            archive.writestr(info, entry_bytes(entry), compress_type=method)
    data = out.getvalue()
    if "entry_size" in broken:
        data = patch_entry_size(data, broken["entry_size"]["name"], broken["entry_size"]["uncompressed"])
    if "flip_byte" in broken:
        data = flip_byte(data, broken["flip_byte"]["name"], broken["flip_byte"]["offset"])
    if "bad_crc" in broken:
        data = patch_crc(data, broken["bad_crc"])
    if "declared" in broken:
        data = patch_both_headers(data, broken["declared"]["name"], 22, 24, 4, broken["declared"]["uncompressed"])
    if "method" in broken:
        data = patch_both_headers(data, broken["method"]["name"], 8, 10, 2, broken["method"]["method"])
    if "truncate" in broken:
        data = data[:broken["truncate"]]
    return data


def main():
    kind, recipe_path, out_path = sys.argv[1:4]
    with open(recipe_path) as f:
        recipe = json.load(f)
    data = build_table(recipe) if kind == "table" else build_package(recipe)
    with open(out_path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
