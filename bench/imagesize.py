#!/usr/bin/env python3
"""What an installer image is made of, for the report:

    imagesize.py IMAGE

prints "code BYTES" (the file's bytes before its payload segment: the
installer's own loaded code and data, headers included) and "tool BYTES"
(the carried lode as stored, from the size in front of it, right after the
payload record).

The payload segment is the last loaded one, and the record
(installer/payload.h) begins it: the record is read there, never searched
for, since the installer's code holds the record's magic too (and a
prelinked image's record has none until qn-pack fills it in)."""
import struct
import sys

RECORD = 296  # sizeof(payload_manifest), installer/payload.h
LAYOUTS = (2, 3)  # kPayloadLayout (gzip), kPayloadLayoutZstd


def main():
    path = sys.argv[1]
    b = open(path, "rb").read()
    if b[:4] != b"\x7fELF" or b[4] != 2 or b[5] != 1:
        sys.exit("imagesize.py: %s is no 64-bit little-endian ELF file" % path)
    phoff, = struct.unpack_from("<Q", b, 32)
    phentsize, phnum = struct.unpack_from("<HH", b, 54)
    loads = []
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", b, phoff + i * phentsize)
        if p_type == 1:
            loads.append((p_offset, p_filesz))
    at, size = max(loads)
    magic = b[at:at + 8]
    layout, = struct.unpack_from("<I", b, at + 8)
    if magic not in (b"QNPAYLD1", bytes(8)) or layout not in LAYOUTS or size < RECORD + 4:
        sys.exit("imagesize.py: %s has no payload record at the start of its last loaded segment" % path)
    tool, = struct.unpack_from("<I", b, at + RECORD)
    if tool > size - RECORD - 4:
        sys.exit("imagesize.py: %s: the carried tool's size (%d) is larger than its segment" % (path, tool))
    print("code %d" % at)
    print("tool %d" % tool)


if __name__ == "__main__":
    main()
