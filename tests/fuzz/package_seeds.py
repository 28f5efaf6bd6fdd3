#!/usr/bin/env python3
"""Writes the seed inputs of package_formats_fuzz into FOLDER: partition tables
(first byte odd) and download scripts (first byte even), made by the download
tests' own package writer.

  package_seeds.py FOLDER
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "download"))
import make_package  # noqa: E402

TABLES = [
    {"layout": "BTPA", "entries": [
        {"name": "all", "type": "part", "start": 0, "size": 0x100000, "vstart": -1, "vsize": -1, "depth": 0},
        {"name": "boot", "type": "raw", "start": 0x10000, "size": 0x20000, "depth": 1},
        {"name": "cust", "type": "cust", "start": 0x30000, "size": 0x1000, "vstart": 0x80000000, "depth": 1}]},
    {"layout": "BTPB", "entries": [
        {"name": "all", "type": "part", "start": 0, "size": 1 << 33, "vstart": -1, "vsize": -1, "depth": 0},
        {"name": "system", "type": "ubi", "start": 1 << 20, "size": 1 << 30, "depth": 1}]},
    {"layout": "BTPA", "entries": [], "count": 0},
]

SCRIPTS = [
    [{"command": "progress", "name": "total", "value": 40, "group": ""},
     {"command": "flash", "partition": "boot", "image": "boot.img", "weight": 10, "group": "G",
      "productionOnly": True},
     {"command": "call", "image": "loader.bin", "version-bootrom": "2020.01.01", "group": ""},
     {"command": "upload", "partition": "all", "image": "dump.bin", "weight": 30, "group": "U"}],
    [{"command": "require", "name": "board", "value": " a | b* ", "group": ""},
     {"command": "erase", "partition": "cache", "group": ""},
     {"command": "reboot", "group": ""}],
]


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    seeds = [b"\x01" + make_package.build_table(table) for table in TABLES]
    seeds += [b"\x00" + make_package.entry_bytes({"json": script}) for script in SCRIPTS]
    for n, seed in enumerate(seeds):
        with open(os.path.join(folder, "seed-%d" % n), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
