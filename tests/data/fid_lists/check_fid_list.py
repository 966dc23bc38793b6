#!/usr/bin/env python3
"""Reads a serialised file-id list, written from the format tables and independently of the
library, and prints one line per entry: "<fid> <generation>" in decimal ("-" for a form without
generations). Exits 1 with a message on standard error when the image breaks its format.

Usage: check_fid_list.py fidlst|omfs|msc FILE

  fidlst  "FIDLST", a version byte with bit 0 set, two zero bytes, a 24-bit little-endian count,
          then per entry a 24-bit fid and a 24-bit generation; the size is 12 + 6 x count
  omfs    little-endian 32-bit 767, then {fid, generation} 32-bit pairs
  msc     little-endian 32-bit fids
"""
import sys


def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)


def le(data, at, width):
    return int.from_bytes(data[at:at + width], "little")


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    kind, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        data = f.read()
    lines = []
    if kind == "fidlst":
        if len(data) < 12 or data[:6] != b"FIDLST":
            fail("no FIDLST header")
        if not data[6] & 1:
            fail("version bit 0 clear")
        if data[7:9] != b"\0\0":
            fail("reserved bytes not zero")
        count = le(data, 9, 3)
        if len(data) != 12 + 6 * count:
            fail("size %d for %d entries" % (len(data), count))
        for i in range(count):
            at = 12 + 6 * i
            lines.append("%d %d" % (le(data, at, 3), le(data, at + 3, 3)))
    elif kind == "omfs":
        if len(data) < 4 or le(data, 0, 4) != 767:
            fail("no 767 marker")
        if (len(data) - 4) % 8:
            fail("a pair is cut")
        for at in range(4, len(data), 8):
            lines.append("%d %d" % (le(data, at, 4), le(data, at + 4, 4)))
    elif kind == "msc":
        if len(data) % 4:
            fail("a fid is cut")
        for at in range(0, len(data), 4):
            lines.append("%d -" % le(data, at, 4))
    else:
        fail("unknown kind " + kind)
    sys.stdout.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    main()
