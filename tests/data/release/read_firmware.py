#!/usr/bin/env python3
"""Reads a firmware stream ("firmware.bin") with Python's struct, zlib and lzma
alone, from its published layout, and prints it as JSON.

  read_firmware.py FILE

Layout: an 8-byte magic, the whole file's length as hexadecimal text of eight
digits, LF; then records, each starting with an LF of its own, of lines ending
in LF: a host line followed by the answer the host expects. After a
"download:" line and its "DATA<size>" answer come <size> bytes, an LF and the
"OKAY" line. The pieces of one flash are separated by one more LF.

Output: {"magic", "length" (of the file), "length_field" (the header's number),
 "records": [[STEP...]...], "partitions": {NAME: {"length", "sha256",
 "stripped_sha256" (of the bytes without their trailing zeros), "pieces"}},
 "errors": [...]}
STEP: [host, answer] or, for a download, [host, answer, DATA, "OKAY"] where
DATA is {"size", "sha256", "form"}: "raw" for a download that no flash line
follows, else "sparse" or "lzma" (with "sparse": SPARSE); a flashed piece that
is neither is an error.
SPARSE (for a sparse image, or the sparse image an LZMA file decodes into):
{"bytes", "blocks", "block_size", "crc_chunks", "crc_ok", "ends_with_crc"}.
A partition is the image its flashed pieces rebuild (every piece's chunks
written at their blocks, blocks not written zero), cut to the end of the last
block written.
"""
import hashlib
import json
import lzma
import struct
import sys
import zlib

SPARSE_MAGIC = 0xED26FF3A
RAW, FILL, DONT_CARE, CRC32 = 0xCAC1, 0xCAC2, 0xCAC3, 0xCAC4


class Broken(Exception):
    pass


def read_sparse(data, target):
    """Applies a sparse image to the bytearray `target` (grown as needed);
    returns its description and the end of the last block it wrote."""
    if len(data) < 28:
        raise Broken("sparse image shorter than its header")
    magic, major, _minor, header_size, chunk_header, block, blocks, chunks, _ = struct.unpack_from(
        "<IHHHHIIII", data, 0)
    if magic != SPARSE_MAGIC or major != 1 or header_size < 28 or chunk_header < 12:
        raise Broken("not a sparse image")
    at, position, crc, crc_chunks, crc_ok, ends_with_crc, end = header_size, 0, 0, 0, True, False, 0
    for _ in range(chunks):
        kind, _reserved, count, total = struct.unpack_from("<HHII", data, at)
        body = data[at + chunk_header:at + total]
        if len(body) != total - chunk_header:
            raise Broken("chunk runs past the image")
        ends_with_crc = kind == CRC32
        offset = position * block
        if kind == RAW:
            if len(body) != count * block:
                raise Broken("raw chunk of the wrong size")
            write(target, offset, body)
            crc = zlib.crc32(body, crc)
            end = offset + len(body)
        elif kind == FILL:
            pattern = body[:4] * (block // 4)
            write(target, offset, pattern * count)
            crc = zlib.crc32(pattern, crc)  # the writer's CRC takes one block of the pattern
            end = offset + count * block
        elif kind == DONT_CARE:
            pass
        elif kind == CRC32:
            crc_chunks += 1
            crc_ok = crc_ok and struct.unpack_from("<I", body)[0] == crc
        else:
            raise Broken("unknown chunk type %#x" % kind)
        position += count
        at += total
    if position != blocks:
        raise Broken("chunks cover %d of %d blocks" % (position, blocks))
    return {"blocks": blocks, "block_size": block, "crc_chunks": crc_chunks, "crc_ok": crc_ok,
            "ends_with_crc": ends_with_crc}, end


def write(target, offset, data):
    if len(target) < offset + len(data):
        target.extend(bytes(offset + len(data) - len(target)))
    target[offset:offset + len(data)] = data


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 17

    def line(self):
        end = self.data.find(b"\n", self.at)
        if end < 0:
            raise Broken("a line without its LF at %d" % self.at)
        text = self.data[self.at:end].decode("latin-1")
        self.at = end + 1
        return text

    def payload(self, size):
        body = self.data[self.at:self.at + size]
        if len(body) != size or self.data[self.at + size:self.at + size + 1] != b"\n":
            raise Broken("download data of %d bytes without its LF" % size)
        self.at += size + 1
        return body


def describe(body, images, name):
    """The download's description; a flashed piece is applied to its partition."""
    info = {"size": len(body), "sha256": hashlib.sha256(body).hexdigest(), "form": "raw"}
    if name is None:  # not a piece of a flash: sent as it is
        return info, None
    # Nothing marks an LZMA piece: what is no sparse image must be an LZMA file of one.
    sparse = body
    info["form"] = "sparse"
    if body[:4] != struct.pack("<I", SPARSE_MAGIC):
        sparse = lzma.decompress(body, format=lzma.FORMAT_ALONE)
        info["form"] = "lzma"
    target = images.setdefault(name, {"bytes": bytearray(), "end": 0, "pieces": 0})["bytes"]
    info["sparse"], end = read_sparse(sparse, target)
    info["sparse"]["bytes"] = len(sparse)
    return info, end


def read(path):
    data = open(path, "rb").read()
    result = {"magic": data[:8].decode("latin-1"), "length": len(data), "records": [], "partitions": {},
              "errors": []}
    try:
        result["length_field"] = int(data[8:16], 16)
    except ValueError:
        result["length_field"] = None
    if data[16:17] != b"\n":
        result["errors"].append("no LF after the header")
    reader, images = Reader(data), {}
    try:
        while reader.at < len(data):
            host = reader.line()
            if host == "":
                result["records"].append([])
                continue
            if not result["records"]:
                raise Broken("a line before the first record: " + host)
            answer = reader.line()
            step = [host, answer]
            if host.startswith("download:"):
                size = int(host[len("download:"):], 16)
                if answer != "DATA%08x" % size:
                    raise Broken("download answered with " + answer)
                body = reader.payload(size)
                step.append(body)
                step.append(reader.line())
            result["records"][-1].append(step)
    except (Broken, ValueError) as error:
        result["errors"].append(str(error))
    # Downloads described; each flashed piece goes into the partition its flash names.
    for record in result["records"]:
        for i, step in enumerate(record):
            if len(step) != 4:
                continue
            after = record[i + 1][0] if i + 1 < len(record) else ""
            name = after[len("flash:"):] if after.startswith("flash:") else None
            try:
                info, end = describe(step[2], images, name)
            except (Broken, lzma.LZMAError, struct.error) as error:
                result["errors"].append("%s: %s" % (name, error))
                info, end = {"size": len(step[2])}, None
            if name is not None and end is not None:
                images[name]["end"] = max(images[name]["end"], end)
                images[name]["pieces"] += 1
            step[2] = info
    for name, image in images.items():
        body = bytes(image["bytes"][:image["end"]])
        result["partitions"][name] = {"length": len(body), "sha256": hashlib.sha256(body).hexdigest(),
                                      "stripped_sha256": hashlib.sha256(body.rstrip(b"\0")).hexdigest(),
                                      "pieces": image["pieces"]}
    return result


def main():
    json.dump(read(sys.argv[1]), sys.stdout)


if __name__ == "__main__":
    main()
