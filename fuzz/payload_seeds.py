#!/usr/bin/env python3
"""Writes the seeds of the payload target into fuzz/corpus/payload/.

Each seed is an installer that qn-pack made, in small: a few product trees
are packed with the build's qn-pack (a tiny script as the carried tool, so
that the tool takes a few bytes), and each installer's payload section is
taken out of it as the harness reads it (payload_fuzz.cpp): the control
byte, the tool's room, a stand-in of 16 bytes for the code, then the
section from the record to the member table. The record's code digest is
taken again over the stand-in, and its own digest with it, so that a seed
is a whole image for the harness.

    fuzz/payload_seeds.py BUILD_DIR     (a build with bin/qn-pack)
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "payload")

RECORD = 296          # sizeof(payload_manifest)
MEMBER = 48           # sizeof(payload_member)
IMAGE_SHA = 232       # offsetof(payload_manifest, image_sha256)
RECORD_SHA = 264      # offsetof(payload_manifest, record_sha256)
MEMBERS_AT = 12       # offsetof(payload_manifest, archive_members)
PRODUCT_AT = 128      # offsetof(payload_manifest, product)
TIMES_SIZE_AT = 192   # offsetof(payload_manifest, times_size)
CODE = b"code of 16 bytes"


def load_end(image):
    """The end in the file of the last loaded segment."""
    phoff, = struct.unpack_from("<Q", image, 32)
    phentsize, phnum = struct.unpack_from("<HH", image, 54)
    end = 0
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", image, phoff + i * phentsize)
        if p_type == 1:
            end = max(end, p_offset + p_filesz)
    return end


def seed_of(image):
    at = 0
    while True:
        at = image.find(b"QNPAYLD1", at + 1)
        if at < 0:
            raise SystemExit("payload_seeds.py: no payload record")
        layout, = struct.unpack_from("<I", image, at + 8)
        if layout == 2 and image[at + PRODUCT_AT:at + PRODUCT_AT + 8] == b"Quillon\0":
            break
    end = load_end(image)
    tool_stored, = struct.unpack_from("<I", image, at + RECORD)
    members, = struct.unpack_from("<I", image, at + MEMBERS_AT)
    times_size, = struct.unpack_from("<Q", image, at + TIMES_SIZE_AT)
    table = image[end - members * MEMBER:end]
    archive_stored = sum(struct.unpack_from("<Q", table, i * MEMBER)[0] for i in range(members))
    # The archive ends before the times table, up to 8 bytes of padding,
    # right behind its 32-bit stored size (after the kit lode's room).
    times_at = end - members * MEMBER - (times_size + 7) // 8 * 8
    archive_at = next(a for a in range(times_at - archive_stored - 7, times_at - archive_stored + 1)
                      if struct.unpack_from("<I", image, a - 4)[0] == archive_stored and (a + archive_stored + 7) // 8 * 8 == times_at)
    # The tool's room cut to the carried tool; the rest as it is.
    section = bytearray(image[at:at + RECORD + 4 + tool_stored])
    section += b"\0" * ((4 - len(section) % 4) % 4)
    # The archive keeps its alignment to 8 against the tables behind it.
    while (archive_at - at - len(section) - 4) % 8 != 0:
        section += b"\0" * 4
    room = len(section) - RECORD - 4
    section += image[archive_at - 4:end]
    # The code digest over the stand-in, then the record's own digest.
    section[IMAGE_SHA:IMAGE_SHA + 32] = hashlib.sha256(CODE).digest()
    record = bytearray(section[:RECORD])
    record[RECORD_SHA:RECORD_SHA + 32] = b"\0" * 32
    digest = hashlib.sha256(bytes(record) + struct.pack("<II", tool_stored, archive_stored) + table).digest()
    section[RECORD_SHA:RECORD_SHA + 32] = digest
    head = bytes([0]) + struct.pack("<I", room) + struct.pack("<H", len(CODE)) + CODE
    return head + bytes(section)


def tree(top, files):
    for name, (data, mode) in files.items():
        path = os.path.join(top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__.strip().splitlines()[-1].strip())
    pack = os.path.join(os.path.abspath(sys.argv[1]), "bin", "qn-pack")
    work = tempfile.mkdtemp(prefix="qn-payload-seeds-")
    try:
        tool = os.path.join(work, "tool")
        with open(tool, "wb") as f:
            f.write(b"#!/bin/sh\nexec cat >/dev/null\n")
        os.chmod(tool, 0o755)
        qn = (b"#!/bin/sh\nexit 0\n", 0o755)
        products = {
            "plain": {"qn": qn, "VERSION": (b"1.0\n", 0o644)},
            "files": {"qn": qn, "VERSION": (b"2.0-seed\n", 0o644), "a/b/c.txt": (b"c\n" * 40, 0o640),
                      "doc/readme": (b"read me\n", 0o644), "symlinks": (b"doc/readme|README\n", 0o644)},
        }
        shutil.rmtree(OUT, ignore_errors=True)
        os.makedirs(OUT)
        for name, files in products.items():
            top = os.path.join(work, name, "quillon")
            tree(top, files)
            out = os.path.join(work, name + ".installer")
            env = dict(os.environ, TMPDIR=work)
            # The qn is a script, which names no architecture: the build machine's.
            subprocess.run([pack, "--arch", os.uname().machine, "-t", tool, top, out], check=True, env=env)
            with open(out, "rb") as f:
                seed = seed_of(f.read())
            # As made, then asking the harness to seal what it mutates.
            for control in (0, 7):
                with open(os.path.join(OUT, "%s-%d" % (name, control)), "wb") as f:
                    f.write(bytes([control]) + seed[1:])
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
