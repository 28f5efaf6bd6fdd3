#!/usr/bin/env python3
"""Appends to a zip archive a deflated entry of SIZE zero bytes, declared
honestly (sizes and CRC-32), made without holding or deflating SIZE bytes:
one flushed deflate block of 1 MiB of zeros is repeated, so that an entry of
4 GiB is a few MB. The archive is made when missing.

    zeros_entry.py ARCHIVE ENTRY SIZE
"""
import struct
import sys
import zipfile
import zlib

PIECE = 1 << 20
CRC_POLYNOMIAL = 0xEDB88320


def raw_deflate(length, flush):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(bytes(length)) + compressor.flush(flush)


def matrix_times(matrix, vector):
    result = 0
    row = 0
    while vector:
        if vector & 1:
            result ^= matrix[row]
        vector >>= 1
        row += 1
    return result


def matrix_square(matrix):
    return [matrix_times(matrix, matrix[n]) for n in range(32)]


def crc_of_zeros(length):
    """The CRC-32 of `length` zero bytes: zlib's crc32_combine on zeros."""
    odd = [CRC_POLYNOMIAL] + [1 << n for n in range(31)]  # one zero bit
    even = matrix_square(odd)  # two zero bits
    odd = matrix_square(even)  # four zero bits
    # The register starts as all ones, runs through the zeros and is inverted.
    crc = 0xFFFFFFFF
    while length:
        even = matrix_square(odd)
        if length & 1:
            crc = matrix_times(even, crc)
        length >>= 1
        if not length:
            break
        odd = matrix_square(even)
        if length & 1:
            crc = matrix_times(odd, crc)
        length >>= 1
    return crc ^ 0xFFFFFFFF


def main():
    path, name, size = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
    whole, rest = divmod(size, PIECE)
    data = raw_deflate(PIECE, zlib.Z_FULL_FLUSH) * whole + raw_deflate(rest, zlib.Z_FINISH)
    try:
        with open(path, "rb") as f:
            archive = f.read()
    except FileNotFoundError:
        with zipfile.ZipFile(path, "w"):
            pass
        with open(path, "rb") as f:
            archive = f.read()
    end = archive.rfind(b"PK\x05\x06")
    _, _, count, _, central_size, central_at = struct.unpack_from("<HHHHII", archive, end + 4)
    encoded = name.encode()
    crc = crc_of_zeros(size)
    time, date = 0, (1 << 5) | 1  # 1980-01-01 00:00
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, time, date, crc, len(data), size, len(encoded), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, time, date, crc, len(data), size,
                          len(encoded), 0, 0, 0, 0, 0, central_at)
    directory = archive[central_at:central_at + central_size] + central + encoded
    new_at = central_at + len(local) + len(encoded) + len(data)
    record = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count + 1, count + 1, len(directory), new_at, 0)
    with open(path, "wb") as f:
        f.write(archive[:central_at] + local + encoded + data + directory + record)


if __name__ == "__main__":
    main()
