#!/usr/bin/env python3
"""Reads or writes the partition table in sector 0 of an image file, from the format tables
alone: type 1 has the signature 0x55 0xAA and 4 entries from byte 446, type 2 has 0x56 0xAB
and 16 entries from byte 254; an entry is 16 little-endian bytes (byte 4: type in bits 0-6,
the flag in bit 7; bytes 8-11: start sector; bytes 12-15: sector count); all-zero is empty.

  partition_table.py dump IMAGE            prints "type N" and one "index type flag start count" line
                                            per non-empty entry
  partition_table.py write IMAGE TYPE E... writes a table; each E is "type:flag:start:count"
                                            (sectors); bytes 0-509 not covered by entries are zero
"""
import struct
import sys

KINDS = {1: (b"\x55\xaa", 4, 446), 2: (b"\x56\xab", 16, 254)}


def dump(path):
    with open(path, "rb") as f:
        sector = f.read(512)
    for kind, (sig, count, first) in KINDS.items():
        if sector[510:512] == sig:
            break
    else:
        print("none")
        return
    print("type %d" % kind)
    for i in range(count):
        e = sector[first + 16 * i:first + 16 * (i + 1)]
        if e == bytes(16):
            continue
        start, length = struct.unpack("<II", e[8:16])
        print("%d %d %d %d %d" % (i, e[4] & 0x7F, e[4] >> 7, start, length))


def write(path, kind, entries):
    sig, count, first = KINDS[kind]
    sector = bytearray(512)
    sector[510:512] = sig
    for i, spec in enumerate(entries):
        t, flag, start, length = (int(x, 0) for x in spec.split(":"))
        e = bytearray(16)
        e[4] = (t & 0x7F) | (0x80 if flag else 0)
        e[8:16] = struct.pack("<II", start, length)
        sector[first + 16 * i:first + 16 * (i + 1)] = e
    with open(path, "r+b") as f:
        f.write(sector)


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        dump(sys.argv[2])
    else:
        write(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
