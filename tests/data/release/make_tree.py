#!/usr/bin/env python3
"""Builds a release root from the sample configuration beside this script.

  make_tree.py OUT [--seed N] [--pack PACK] [--no-sample]

OUT receives config/ (a copy of sample/config, with an empty config/security/key/)
and images/ (the input images, bytes drawn from the seed). With --pack the tree
in OUT is also written as a release pack PACK (a zip of every folder and file
under OUT, names relative to OUT); with --no-sample OUT is only packed.

Images (name: size in bytes):
  images/2021.10.16/flasher.bin: 1000  (the product's boot ROM version folder)
  images/boot.bin: 3000
  images/system.img: 5000
  images/bl33.bin: 2000   (the secure product's FIP members and certificate-only member)
  images/cp.bin: 1500
  images/update.pkg: 4000 (an update package to sign)
  images/kernel.bin: 40000  (text-like, so that it compresses)
  images/ota_a.bin: 5000
  images/ota_b.bin: 6000
  images/data.img: an Android sparse image of 128 blocks of 4096 bytes (raw
                   data, zero and pattern fills and a skipped run), for the
                   partition of automatic size

The products: "demo" (no keys) and "secure" (secure boot: rsa keys, a FIP with
its certificate chain, a certificate-only FIP, a public-key image and a fuse
image). Its keys are not part of the tree: generate them with the key
generation job, or place PEM files named as in config/security/rsa.json.

Beside them, for the images the variant "ab" generates:
  reliabledata/demo/: config.json listing imei.bin (15 bytes, IMEI) and cdf.bin (300 bytes, CDF)
  apps/: readme.txt, bin/tool.bin (2000 bytes), lib/empty/ (an empty folder),
         link.txt (a symbolic link to readme.txt) and pkg/demo.hap (a zip archive
         of deflated entries manifest.json and res/icon.bin)
"""
import argparse
import io
import os
import random
import shutil
import struct
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
IMAGES = {
    "2021.10.16/flasher.bin": 1000,
    "boot.bin": 3000,
    "system.img": 5000,
    "bl33.bin": 2000,
    "cp.bin": 1500,
    "update.pkg": 4000,
    "ota_a.bin": 5000,
    "ota_b.bin": 6000,
}
TEXT_IMAGES = {"kernel.bin": 40000}


SPARSE_BLOCK = 4096
# Chunks of images/data.img: (kind, blocks); fills carry their 32-bit pattern.
SPARSE_CHUNKS = [("raw", 40), ("fill", 30, 0), ("raw", 20), ("skip", 18), ("fill", 10, 0x5A5AA5A5), ("raw", 10)]


def image_bytes(seed, name, size):
    return random.Random(f"{seed}:{name}").randbytes(size)


def sparse_image(seed, name):
    """The sparse format: a 28-byte header, then chunks of a 12-byte header
    (type, reserved, blocks, total bytes) and their data."""
    chunks = []
    for chunk in SPARSE_CHUNKS:
        kind, blocks = chunk[0], chunk[1]
        if kind == "raw":
            data = image_bytes(seed, f"{name}:{len(chunks)}", blocks * SPARSE_BLOCK)
            chunks.append(struct.pack("<HHII", 0xCAC1, 0, blocks, 12 + len(data)) + data)
        elif kind == "fill":
            chunks.append(struct.pack("<HHIII", 0xCAC2, 0, blocks, 16, chunk[2]))
        else:
            chunks.append(struct.pack("<HHII", 0xCAC3, 0, blocks, 12))
    total = sum(c[1] for c in SPARSE_CHUNKS)
    header = struct.pack("<IHHHHIIII", 0xED26FF3A, 1, 0, 28, 12, SPARSE_BLOCK, total, len(chunks), 0)
    return header + b"".join(chunks)


def text_bytes(seed, name, size):
    rng = random.Random(f"{seed}:{name}")
    words = ["".join(rng.choice("abcdefghijklmnop") for _ in range(rng.randint(3, 9))) for _ in range(50)]
    text = b""
    while len(text) < size:
        text += rng.choice(words).encode() + b" "
    return text[:size]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def hap_bytes(seed):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in (("manifest.json", b'{"app": "demo", "version": 1}\n' * 20),
                           ("res/icon.bin", image_bytes(seed, "icon", 700))):
            z.writestr(zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
    return buffer.getvalue()


def build_extras(out, seed):
    rd = os.path.join(out, "reliabledata", "demo")
    write(os.path.join(rd, "imei.bin"), b"356938035643809")
    write(os.path.join(rd, "cdf.bin"), image_bytes(seed, "cdf", 300))
    write(os.path.join(rd, "config.json"),
          b'[ { "image" : "imei.bin", "id" : "IMEI" }, { "image" : "cdf.bin", "id" : "CDF" } ]\n')
    apps = os.path.join(out, "apps")
    write(os.path.join(apps, "readme.txt"), text_bytes(seed, "readme", 500))
    write(os.path.join(apps, "bin", "tool.bin"), image_bytes(seed, "tool", 2000))
    os.makedirs(os.path.join(apps, "lib", "empty"), exist_ok=True)
    write(os.path.join(apps, "pkg", "demo.hap"), hap_bytes(seed))
    link = os.path.join(apps, "link.txt")
    if not os.path.lexists(link):
        os.symlink("readme.txt", link)


def build(out, seed):
    shutil.copytree(os.path.join(HERE, "sample", "config"), os.path.join(out, "config"), dirs_exist_ok=True)
    os.makedirs(os.path.join(out, "config", "security", "key"), exist_ok=True)
    for name, size in IMAGES.items():
        write(os.path.join(out, "images", name), image_bytes(seed, name, size))
    for name, size in TEXT_IMAGES.items():
        write(os.path.join(out, "images", name), text_bytes(seed, name, size))
    write(os.path.join(out, "images", "data.img"), sparse_image(seed, "data.img"))
    build_extras(out, seed)


def pack(root, target):
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
        for base, dirs, files in os.walk(root):
            dirs.sort()
            rel = os.path.relpath(base, root).replace(os.sep, "/")
            prefix = "" if rel == "." else rel + "/"
            if prefix:
                z.writestr(prefix, b"")
            for name in sorted(files):
                z.write(os.path.join(base, name), prefix + name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--pack")
    parser.add_argument("--no-sample", action="store_true")
    args = parser.parse_args()
    if not args.no_sample:
        build(args.out, args.seed)
    if args.pack:
        pack(args.out, args.pack)
    return 0


if __name__ == "__main__":
    sys.exit(main())
