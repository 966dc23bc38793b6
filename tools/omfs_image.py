#!/usr/bin/env python3
"""Builds and checks OMFS volume images, from the format's tables alone (big-endian throughout).

Block 0 holds the anchor (magic 0xC2993D87 at 272). Every metadata block starts with a 24-byte
header {u64 location, u32 CRC length, u16 CRC-16/XMODEM of the CRC-covered bytes from offset 24,
u16 0, u8 version 1, u8 type 's'/'e'/'c', u8 magic 0xD2, u8 check byte (XOR of all 24 bytes is 0),
u32 0} and is stored M times in consecutive blocks. The allocation bitmap has one bit per block,
least significant bit first, in an area of (ceil(blocks / 8) // 512 + 1) * 512 bytes.

  omfs_image.py build IMAGE BLOCKSIZE BLOCKS MIRRORS META CLUSTER NAME [ITEM...]
      writes a fresh image; an ITEM is "d:PATH" (a folder) or "f:PATH:TEXT" (a file holding TEXT,
      placed in one run of whole clusters) or "h:PATH:BLOCK:TEXT" (a file whose only data is TEXT
      at file block BLOCK, the blocks before it a hole) or "s:PATH:SOURCE" (a file holding the bytes
      of the host file SOURCE, each cluster in a run of its own with a free cluster after it, so
      that no two runs join; its extent list fills the entry block's table and spills over into
      continuation blocks, each filled to its capacity). Parents come before their children.
  omfs_image.py check IMAGE
      checks every structure and every mirror copy, the hash chains, the parents, the extent lists
      and the bitmap (exactly the blocks in use are set), then prints one line per entry,
      "D PATH" or "F PATH SIZE MD5-OF-CONTENT", sorted by path; any fault prints "BAD ..." and exits 1.
"""
import binascii
import hashlib
import struct
import sys

NONE = 0xFFFFFFFFFFFFFFFF
ANCHOR_MAGIC = 0xC2993D87


def crc16(data):
    return binascii.crc_hqx(data, 0)


def name_hash(name, chains):
    h = 0
    for i, b in enumerate(name):
        c = b - 256 if b >= 0x80 else b
        if ord("A") <= c <= ord("Z"):
            c += 32
        h ^= (c << (i % 24)) & 0xFFFFFFFF
    return (h & 0xFFFFFFFF) % chains


def bitmap_area(blocks):
    return (((blocks + 7) // 8) // 512 + 1) * 512


def header(block, location, crc_len, kind):
    struct.pack_into(">QI", block, 0, location, crc_len)
    struct.pack_into(">H", block, 12, crc16(bytes(block[24:24 + crc_len])))
    block[14:16] = b"\0\0"
    block[16] = 1
    block[17] = ord(kind)
    block[18] = 0xD2
    block[19] = 0
    block[20:24] = bytes(4)
    x = 0
    for b in block[:24]:
        x ^= b
    block[19] = x


class Builder:
    def __init__(self, bs, blocks, mirrors, meta, cluster, name):
        self.bs, self.n, self.m, self.meta, self.cl = bs, blocks, mirrors, meta, cluster
        self.img = bytearray(bs * blocks)
        self.used = set()
        self.next = 0
        self.entries = {}  # path -> (location, is_dir)
        a = bytearray(bs)
        nm = name.encode()[:63]
        a[192:192 + len(nm)] = nm
        struct.pack_into(">QQIIII", a, 256, 1, blocks, ANCHOR_MAGIC, bs, mirrors, meta)
        self.put(0, a)
        self.take(1)
        self.super_loc = self.take(mirrors)
        self.root = self.take(mirrors)
        self.name = name.encode()[:255]
        self.dirs = {"": self.new_dir(self.root, NONE, b"")}
        self.entries[""] = (self.root, True)

    def take(self, count, aligned=False):
        while aligned and self.next % self.cl:
            self.next += 1
        first = self.next
        for b in range(first, first + count):
            self.used.add(b)
        self.next += count
        if self.next > self.n:
            raise SystemExit("volume too small")
        return first

    def put(self, block, data):
        self.img[block * self.bs:block * self.bs + len(data)] = data

    def write_meta(self, loc, block):
        for i in range(self.m):
            self.put(loc + i, block)

    def entry(self, loc, parent, name, kind):
        e = bytearray(self.meta)
        struct.pack_into(">QQQ", e, 24, parent, NONE, 1700000000000)
        struct.pack_into(">II", e, 80, ord(kind), 1)
        e[152:152 + len(name)] = name
        return e

    def new_dir(self, loc, parent, name):
        e = self.entry(loc, parent, name, "D")
        for i in range((self.meta - 440) // 8):
            struct.pack_into(">Q", e, 440 + 8 * i, NONE)
        return e

    def link(self, path, loc, block, name):
        parent_path = path.rpartition("/")[0]
        pdir = self.dirs[parent_path]
        ploc = self.entries[parent_path][0]
        chains = (self.meta - 440) // 8
        ch = name_hash(name, chains)
        struct.pack_into(">Q", block, 32, struct.unpack_from(">Q", pdir, 440 + 8 * ch)[0])
        struct.pack_into(">Q", pdir, 440 + 8 * ch, loc)
        struct.pack_into(">Q", block, 24, ploc)

    def add_dir(self, path):
        loc = self.take(self.m)
        name = path.rpartition("/")[2].encode()
        d = self.new_dir(loc, 0, name)
        self.link(path, loc, d, name)
        self.dirs[path] = d
        self.entries[path] = (loc, True)

    def add_scattered(self, path, data):
        loc = self.take(self.m)
        name = path.rpartition("/")[2].encode()
        f = self.entry(loc, 0, name, "F")
        struct.pack_into(">QQQ", f, 408, len(data), NONE, NONE)
        run_bytes = self.cl * self.bs
        ext = []
        for off in range(0, len(data), run_bytes):
            first = self.take(self.cl, aligned=True)
            chunk = data[off:off + run_bytes]
            self.img[first * self.bs:first * self.bs + len(chunk)] = chunk
            ext.append((first, self.cl))
            self.next += self.cl  # a free cluster between runs
        ext.append((NONE, NONE - len(ext) * self.cl))
        cap_e = (self.meta - 480) // 16
        cap_c = (self.meta - 80) // 16
        tables = [ext[:cap_e]]
        rest = ext[cap_e:]
        while rest:
            tables.append(rest[:cap_c])
            rest = rest[cap_c:]
        conts = [self.take(self.m) for _ in tables[1:]]
        for k, (cloc, entries) in enumerate(zip(conts, tables[1:])):
            c = bytearray(self.meta)
            nxt = conts[k + 1] if k + 1 < len(conts) else NONE
            struct.pack_into(">Q", c, 24, loc)
            struct.pack_into(">QII", c, 64, nxt, len(entries), cap_c)
            for i, (st, ct) in enumerate(entries):
                struct.pack_into(">QQ", c, 80 + 16 * i, st, ct)
            header(c, cloc, 56 + 16 * len(entries), "c")
            self.write_meta(cloc, c)
        struct.pack_into(">QII", f, 464, conts[0] if conts else NONE, len(tables[0]), cap_e)
        for i, (st, ct) in enumerate(tables[0]):
            struct.pack_into(">QQ", f, 480 + 16 * i, st, ct)
        self.link(path, loc, f, name)
        self.entries[path] = (loc, False)
        header(f, loc, 456 + 16 * len(tables[0]), "e")
        self.write_meta(loc, f)

    def add_file(self, path, text, at_block=0):
        loc = self.take(self.m)
        name = path.rpartition("/")[2].encode()
        f = self.entry(loc, 0, name, "F")
        data = text.encode()
        struct.pack_into(">QQQ", f, 408, at_block * self.bs + len(data), NONE, NONE)
        ext = []
        if data:
            nblocks = -(-len(data) // self.bs)
            nblocks = -(-nblocks // self.cl) * self.cl
            first = self.take(nblocks, aligned=True)
            self.img[first * self.bs:first * self.bs + len(data)] = data
            if at_block:
                ext.append((NONE, at_block))
            ext.append((first, nblocks))
            ext.append((NONE, NONE - at_block - nblocks))
        else:
            struct.pack_into(">Q", f, 408, 0)
            ext.append((NONE, NONE))
        struct.pack_into(">QII", f, 464, NONE, len(ext), (self.meta - 480) // 16)
        for i, (s, c) in enumerate(ext):
            struct.pack_into(">QQ", f, 480 + 16 * i, s, c)
        self.link(path, loc, f, name)
        self.entries[path] = (loc, False)
        header(f, loc, 456 + 16 * len(ext), "e")
        self.write_meta(loc, f)

    def finish(self):
        area = bitmap_area(self.n)
        bm_blocks = -(-area // (512 * (self.bs // 512)))
        bm_loc = self.take(bm_blocks)
        s = bytearray(self.meta)
        struct.pack_into(">QQQQIIII", s, 24, 0, self.n, self.root, bm_loc, self.bs, self.cl, 0, self.m)
        s[72:72 + len(self.name)] = self.name
        struct.pack_into(">I", s, 328, self.meta)
        header(s, self.super_loc, 312, "s")
        self.write_meta(self.super_loc, s)
        for path, d in self.dirs.items():
            loc = self.entries[path][0]
            header(d, loc, self.meta - 24, "e")
            self.write_meta(loc, d)
        bits = bytearray(area)
        for b in self.used:
            bits[b // 8] |= 1 << (b % 8)
        self.img[bm_loc * self.bs:bm_loc * self.bs + area] = bits
        return self.img


def build(args):
    path, bs, blocks, mirrors, meta, cluster, name = args[:7]
    b = Builder(int(bs), int(blocks), int(mirrors), int(meta), int(cluster), name)
    for item in args[7:]:
        kind, _, rest = item.partition(":")
        if kind == "d":
            b.add_dir(rest)
        elif kind == "f":
            p, _, text = rest.partition(":")
            b.add_file(p, text)
        elif kind == "h":
            p, _, rest = rest.partition(":")
            at, _, text = rest.partition(":")
            b.add_file(p, text, int(at))
        elif kind == "s":
            p, _, source = rest.partition(":")
            with open(source, "rb") as src:
                b.add_scattered(p, src.read())
        else:
            raise SystemExit("bad item " + item)
    with open(path, "wb") as f:
        f.write(b.finish())


class Bad(Exception):
    pass


class Checker:
    def __init__(self, img):
        self.img = img
        a = img[:288]
        if len(a) < 288 or struct.unpack_from(">I", a, 272)[0] != ANCHOR_MAGIC:
            raise Bad("anchor magic")
        if a[:192] != bytes(192):
            raise Bad("anchor bytes 0-191 not zero")
        self.super_loc, self.n = struct.unpack_from(">QQ", a, 256)
        self.bs, self.m, meta = struct.unpack_from(">III", a, 276)
        self.meta = meta or self.bs
        if self.bs % 512 or self.bs < 544 or self.meta % 512 or self.bs % self.meta or self.meta < 512:
            raise Bad("block or meta size")
        if not 1 <= self.m <= 8:
            raise Bad("mirror count")
        if len(img) < self.n * self.bs:
            raise Bad("image shorter than the volume")
        self.used = {0}
        self.lines = []

    def mark(self, first, count, what):
        if first >= self.n or first + count > self.n:
            raise Bad("%s: range %d,%d outside the volume" % (what, first, count))
        for b in range(first, first + count):
            if b in self.used:
                raise Bad("%s: block %d double-allocated" % (what, b))
            self.used.add(b)

    def meta_block(self, loc, kind):
        self.mark(loc, self.m, "metadata %d" % loc)
        first = None
        for i in range(self.m):
            off = (loc + i) * self.bs
            blk = self.img[off:off + self.meta]
            x = 0
            for b in blk[:24]:
                x ^= b
            got_loc, crc_len, crc = struct.unpack_from(">QIH", blk, 0)
            if blk[18] != 0xD2 or blk[16] != 1 or got_loc != loc or x != 0:
                raise Bad("header of copy %d of block %d" % (i, loc))
            if blk[14:16] != b"\0\0" or blk[20:24] != bytes(4):
                raise Bad("header zero fields of block %d" % loc)
            if crc_len > self.meta - 24 or crc16(blk[24:24 + crc_len]) != crc:
                raise Bad("CRC of copy %d of block %d" % (i, loc))
            if blk[17] != ord(kind):
                raise Bad("type of block %d" % loc)
            if first is None:
                first = blk
            elif blk != first:
                raise Bad("mirror %d of block %d differs" % (i, loc))
        return first, struct.unpack_from(">I", first, 8)[0]

    def run(self):
        s, crc_len = self.meta_block(self.super_loc, "s")
        if crc_len != 312:
            raise Bad("super CRC length")
        zero24, n, root, bm_loc, bs, cl, z64, m = struct.unpack_from(">QQQQIIII", s, 24)
        meta = struct.unpack_from(">I", s, 328)[0]
        if (n, bs, m, meta) != (self.n, self.bs, self.m, self.meta) or zero24 or z64 or cl < 1:
            raise Bad("super block does not match the anchor")
        self.cl = cl
        self.walk_dir(root, NONE, "")
        area = bitmap_area(self.n)
        bm_blocks = -(-area // (512 * (self.bs // 512)))
        self.mark(bm_loc, bm_blocks, "bitmap")
        bits = self.img[bm_loc * self.bs:bm_loc * self.bs + area]
        for b in range(self.n):
            on = bool(bits[b // 8] >> (b % 8) & 1)
            if on != (b in self.used):
                raise Bad("bitmap bit %d is %d" % (b, on))
        for b in range(self.n, area * 8):
            if bits[b // 8] >> (b % 8) & 1:
                raise Bad("bitmap bit %d past the volume" % b)
        return sorted(self.lines)

    def walk_dir(self, loc, parent, path):
        stack = [(loc, parent, path)]
        while stack:
            loc, parent, path = stack.pop()
            d, crc_len = self.meta_block(loc, "e")
            if crc_len != self.meta - 24:
                raise Bad("directory CRC length")
            if struct.unpack_from(">I", d, 80)[0] != ord("D"):
                raise Bad("%s is not a directory" % path)
            if struct.unpack_from(">Q", d, 24)[0] != parent:
                raise Bad("%s: parent" % path)
            self.lines.append("D " + (path or "/"))
            chains = (self.meta - 440) // 8
            for ch in range(chains):
                e = struct.unpack_from(">Q", d, 440 + 8 * ch)[0]
                seen = 0
                while e != NONE:
                    seen += 1
                    if seen > self.n:
                        raise Bad("chain loop")
                    off = e * self.bs
                    blk = self.img[off:off + self.meta]
                    name = bytes(blk[152:408]).split(b"\0")[0]
                    if name_hash(name, chains) != ch:
                        raise Bad("%r in chain %d" % (name, ch))
                    kind = struct.unpack_from(">I", blk, 80)[0]
                    child = path + "/" + name.decode("utf-8", "replace")
                    if kind == ord("D"):
                        stack.append((e, loc, child))
                    elif kind == ord("F"):
                        self.file(e, loc, child)
                    else:
                        raise Bad("entry kind %x" % kind)
                    e = struct.unpack_from(">Q", blk, 32)[0]

    def file(self, loc, parent, path):
        f, crc_len = self.meta_block(loc, "e")
        if struct.unpack_from(">Q", f, 24)[0] != parent:
            raise Bad("%s: parent" % path)
        size = struct.unpack_from(">Q", f, 408)[0]
        nxt, count, cap = struct.unpack_from(">QII", f, 464)
        if cap != (self.meta - 480) // 16 or count > cap or crc_len != 456 + 16 * count:
            raise Bad("%s: extent table" % path)
        ext = [struct.unpack_from(">QQ", f, 480 + 16 * i) for i in range(count)]
        seen = 0
        while nxt != NONE:
            seen += 1
            if seen > self.n:
                raise Bad("continuation loop")
            c, clen = self.meta_block(nxt, "c")
            owner, = struct.unpack_from(">Q", c, 24)
            nn, cnt, ccap = struct.unpack_from(">QII", c, 64)
            if owner != loc or ccap != (self.meta - 80) // 16 or cnt > ccap or clen != 56 + 16 * cnt:
                raise Bad("%s: continuation block %d" % (path, nxt))
            ext += [struct.unpack_from(">QQ", c, 80 + 16 * i) for i in range(cnt)]
            nxt = nn
        if not ext or sum(c for _, c in ext) != NONE or ext[-1][0] != NONE:
            raise Bad("%s: extents do not cover the file space" % path)
        data = bytearray()
        for s, c in ext:
            if s != NONE:
                self.mark(s, c, path)
            want = size - len(data)
            if want <= 0:
                continue
            take = min(want, c * self.bs)
            if s == NONE:
                data += bytes(take)
            else:
                data += self.img[s * self.bs:s * self.bs + take]
        self.lines.append("F %s %d %s" % (path, size, hashlib.md5(bytes(data[:size])).hexdigest()))


def check(args):
    with open(args[0], "rb") as f:
        img = f.read()
    try:
        lines = Checker(img).run()
    except Bad as e:
        print("BAD " + str(e))
        sys.exit(1)
    for line in lines:
        print(line)


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("build", "check"):
        sys.exit(__doc__)
    (build if sys.argv[1] == "build" else check)(sys.argv[2:])
