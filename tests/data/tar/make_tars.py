#!/usr/bin/env python3
"""Writes the small tar archives the tar volume tests and the tar volume fuzzer read, with
Python's own tarfile module as the independent writer. Run from anywhere; the archives are
written beside this script and are deterministic (fixed times, owners and contents).

  package.tar  GNU form: "./", "./system/" with "bin/app" (1000 bytes), "exact512" (512 bytes),
               "odd513" (513 bytes) and "empty" (0 bytes), then "./firmware/firmware.lok"
               (3000 bytes); member n of size s holds pattern(s, n)
  posix.tar    the same members in the POSIX form ("ustar" NUL "00" at offset 257)
  kinds.tar    GNU form: one member of each kind: directory, file, hard link, symbolic link,
               character device, block device, FIFO
  replaced.tar GNU form: "a" twice (the later holds "second"), "d/" twice with "d/x" between

pattern(n, seed) is bytes (seed + 31 * i) mod 256 for i in 0..n-1.
"""
import io
import os
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
MTIME = 1700000000


def pattern(n, seed):
    return bytes((seed + 31 * i) % 256 for i in range(n))


def info(name, kind=tarfile.REGTYPE, size=0, mode=0o644):
    t = tarfile.TarInfo(name)
    t.type = kind
    t.size = size
    t.mode = mode
    t.mtime = MTIME
    t.uid = t.gid = 1000
    t.uname = t.gname = "build"
    return t


def write(name, members, fmt):
    with tarfile.open(os.path.join(HERE, name), "w", format=fmt) as tar:
        for t, data in members:
            tar.addfile(t, io.BytesIO(data) if data is not None else None)


def package_members():
    members = [(info("./", tarfile.DIRTYPE, mode=0o755), None),
               (info("./system/", tarfile.DIRTYPE, mode=0o755), None),
               (info("./system/bin/", tarfile.DIRTYPE, mode=0o755), None)]
    files = [("./system/bin/app", 1000), ("./system/exact512", 512), ("./system/odd513", 513),
             ("./system/empty", 0)]
    for seed, (name, size) in enumerate(files, start=1):
        members.append((info(name, size=size), pattern(size, seed)))
    members.append((info("./firmware/", tarfile.DIRTYPE, mode=0o755), None))
    members.append((info("./firmware/firmware.lok", size=3000), pattern(3000, 5)))
    return members


def kinds_members():
    link = info("hard", tarfile.LNKTYPE)
    link.linkname = "file"
    symlink = info("soft", tarfile.SYMTYPE)
    symlink.linkname = "file"
    chardev = info("char", tarfile.CHRTYPE)
    chardev.devmajor, chardev.devminor = 1, 3
    blockdev = info("block", tarfile.BLKTYPE)
    blockdev.devmajor, blockdev.devminor = 8, 0
    return [(info("dir/", tarfile.DIRTYPE, mode=0o755), None), (info("file", size=4), b"data"),
            (link, None), (symlink, None), (chardev, None), (blockdev, None),
            (info("fifo", tarfile.FIFOTYPE), None)]


def replaced_members():
    return [(info("a", size=5), b"first"), (info("d/", tarfile.DIRTYPE, mode=0o755), None),
            (info("d/x", size=1), b"x"), (info("d/", tarfile.DIRTYPE, mode=0o700), None),
            (info("a", size=6), b"second")]


def main():
    write("package.tar", package_members(), tarfile.GNU_FORMAT)
    write("posix.tar", package_members(), tarfile.USTAR_FORMAT)
    write("kinds.tar", kinds_members(), tarfile.GNU_FORMAT)
    write("replaced.tar", replaced_members(), tarfile.GNU_FORMAT)


if __name__ == "__main__":
    main()
