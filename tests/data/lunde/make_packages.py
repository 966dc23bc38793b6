#!/usr/bin/env python3
"""Writes the OMFS-disk player firmware packages the channel tests install.

A package is a GNU-format tar archive enciphered with TEA (32 rounds, delta 0x9E3779B9) block
by block: each 8-byte block is two little-endian 32-bit words, enciphered with the working key,
after which the key is fed back with the block's plain words (k0' = k1 ^ y, k1' = k2 ^ z,
k2' = k3 ^ z, k3' = k0 ^ y). A last run shorter than 8 bytes is left as it is. The key is the
built-in default: the four big-endian words of b"ostak-lunde-pkg1".

Outputs (all small): good.pkg, its boot image good_firmware.lok, and packages that must be
refused: not_tar.pkg, plain_tar.pkg (not enciphered), no_system.pkg, no_boot.pkg and
truncated.pkg (a member running past the end of the archive).
"""
import io
import os
import struct
import tarfile

DELTA = 0x9E3779B9
MASK = 0xFFFFFFFF
KEY = list(struct.unpack(">4I", b"ostak-lunde-pkg1"))
MTIME = 1700000000
HERE = os.path.dirname(os.path.abspath(__file__))


def encipher(data, key=KEY):
    k = list(key)
    out = bytearray()
    whole = len(data) - len(data) % 8
    for at in range(0, whole, 8):
        py, pz = struct.unpack("<2I", data[at:at + 8])
        y, z, s = py, pz, 0
        for _ in range(32):
            s = (s + DELTA) & MASK
            y = (y + ((((z << 4) & MASK) + k[0]) ^ (z + s) ^ ((z >> 5) + k[1]))) & MASK
            z = (z + ((((y << 4) & MASK) + k[2]) ^ (y + s) ^ ((y >> 5) + k[3]))) & MASK
        out += struct.pack("<2I", y, z)
        k = [k[1] ^ py, k[2] ^ pz, k[3] ^ pz, k[0] ^ py]
    out += data[whole:]
    return bytes(out)


def boot_image():
    return bytes((i * 7 + 3) & 0xFF for i in range(3000))


def tar(members):
    """members: (name, bytes or None for a directory)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.mtime = MTIME
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


SYSTEM = [
    ("system", None),
    ("system/bin", None),
    ("system/bin/player", bytes(range(256)) * 5),
    ("system/etc", None),
    ("system/etc/version", b"ostak test system 1.0\n"),
]
BOOT = [("firmware", None), ("firmware/firmware.lok", boot_image())]


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    good = tar(SYSTEM + BOOT)
    write("good.pkg", encipher(good))
    write("good_firmware.lok", boot_image())
    write("not_tar.pkg", encipher(b"RAW BOOT IMAGE " * 300))
    write("plain_tar.pkg", good)
    write("no_system.pkg", encipher(tar(BOOT)))
    write("no_boot.pkg", encipher(tar(SYSTEM + [("firmware", None)])))
    # Cut inside the boot image's data: its header claims more bytes than the archive holds.
    at = good.index(b"firmware/firmware.lok")
    write("truncated.pkg", encipher(good[:at + 512 + 1024]))


if __name__ == "__main__":
    main()
