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

The products: "demo" (no keys) and "secure" (secure boot: rsa keys, a FIP with
its certificate chain, a certificate-only FIP, a public-key image and a fuse
image). Its keys are not part of the tree: generate them with the key
generation job, or place PEM files named as in config/security/rsa.json.
"""
import argparse
import os
import random
import shutil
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
}


def image_bytes(seed, name, size):
    return random.Random(f"{seed}:{name}").randbytes(size)


def build(out, seed):
    shutil.copytree(os.path.join(HERE, "sample", "config"), os.path.join(out, "config"), dirs_exist_ok=True)
    os.makedirs(os.path.join(out, "config", "security", "key"), exist_ok=True)
    for name, size in IMAGES.items():
        path = os.path.join(out, "images", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(image_bytes(seed, name, size))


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
