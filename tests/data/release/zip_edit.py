#!/usr/bin/env python3
"""Changes one entry of a zip archive in place, as a damaged or hostile
archive has it: its CRC-32 or its declared (uncompressed) size, in both its
local and its central header.

    zip_edit.py ARCHIVE ENTRY crc|size VALUE
"""
import struct
import sys
import zipfile

# Field offsets in the local and in the central header.
FIELDS = {"crc": (14, 16), "size": (22, 24)}


def central_offset(data, name):
    end = data.rfind(b"PK\x05\x06")
    count, _, start = struct.unpack_from("<HII", data, end + 10)
    at = start
    for _ in range(count):
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, at + 28)
        if data[at + 46:at + 46 + name_length] == name.encode():
            return at
        at += 46 + name_length + extra_length + comment_length
    raise SystemExit("no entry " + name)


def main():
    path, name, field, value = sys.argv[1:]
    with zipfile.ZipFile(path) as archive:
        local = archive.getinfo(name).header_offset
    with open(path, "rb") as f:
        data = bytearray(f.read())
    local_at, central_at = FIELDS[field]
    for at in (local + local_at, central_offset(data, name) + central_at):
        struct.pack_into("<I", data, at, int(value, 0))
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
