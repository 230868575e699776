#!/usr/bin/env python3
"""What an installer image is made of, for the report:

    imagesize.py IMAGE

prints "code BYTES" (the file's bytes before its payload segment: the
installer's own loaded code and data, headers included) and "tool BYTES"
(the carried lode as stored, from the size in front of it, right after the
payload record)."""
import struct
import sys

RECORD = 296  # sizeof(payload_manifest), installer/payload.h


def main():
    b = open(sys.argv[1], "rb").read()
    phoff, = struct.unpack_from("<Q", b, 32)
    phentsize, phnum = struct.unpack_from("<HH", b, 54)
    loads = []
    for i in range(phnum):
        p_type, _, p_offset = struct.unpack_from("<IIQ", b, phoff + i * phentsize)
        if p_type == 1:
            loads.append(p_offset)
    at = b.find(b"QNPAYLD1")
    while at >= 0:
        layout, = struct.unpack_from("<I", b, at + 8)
        if layout in (2, 3) and b[at + 128:at + 135] == b"Quillon":
            break
        at = b.find(b"QNPAYLD1", at + 1)
    tool, = struct.unpack_from("<I", b, at + RECORD)
    print("code %d" % max(loads))
    print("tool %d" % tool)


if __name__ == "__main__":
    main()
