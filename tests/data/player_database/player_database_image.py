#!/usr/bin/env python3
# Reader and writer of the older disk players' database image (3-byte little-endian words,
# magic 0x819A55, version 3), written from the image's format tables alone, so that tests can
# check the library's images against an independent program.
#
#   player_database_image.py dump FILE    prints every category (headings, values, file ids) and
#                                         every record; exits 1 when the image breaks the format
#   player_database_image.py write FILE   writes the sample image the tests load (sample.pdb)
import struct
import sys

NONE = 0xFFFFFF
FLAG = 0x800000
CATS = ["title", "source", "artist", "genre", "year", "date", "playlist", "pako"]
CAT_NUMBER = [False, False, False, False, True, True, False, False]
# Inline fields 6..15 of a track: n number, s string, r 16 bytes.
INLINE = "nsnnnnnnnr"


class Bad(Exception):
    pass


def words_of(data):
    return [data[i] | data[i + 1] << 8 | data[i + 2] << 16 for i in range(0, len(data) - len(data) % 3, 3)]


class Image:
    def __init__(self, data):
        self.b, self.w = data, words_of(data)

    def word(self, p):
        if p >= len(self.w):
            raise Bad("position %d past the end" % p)
        return self.w[p]

    def text(self, p):
        start = 3 * p
        end = self.b.index(b"\0", start)
        return self.b[start:end].decode("utf-8", "replace"), (end - start + 1 + 2) // 3

    def value(self, node, number):
        n = self.word(node + 2)
        at = node + 3 + n
        return str(self.word(at)) if number else self.text(at)[0]


def dump(path):
    img = Image(open(path, "rb").read())
    if img.word(0) != 0x819A55 or img.word(1) != 3:
        raise Bad("magic or version")
    for c, name in enumerate(CATS):
        heads, prev, h = [], NONE, img.word(5 + 2 * c)
        while h != NONE:
            if img.word(h + 1) != prev:
                raise Bad("heading back link")
            heads.append(h)
            prev, h = h, img.word(h)
        if not heads or img.text(heads[0] + 2)[0] != name:
            raise Bad("first heading of %s" % name)
        print("category %s" % name)
        prev, v = NONE, img.word(4 + 2 * c)
        values = []
        while v != NONE:
            if img.word(v + 1) != prev:
                raise Bad("value back link")
            values.append(v)
            prev, v = v, img.word(v)
        for h_index, h in enumerate(heads):
            nxt = heads[h_index + 1] if h_index + 1 < len(heads) else len(img.w)
            print("  heading %s" % img.text(h + 2)[0])
            for v in values:
                if h < v < nxt:
                    n = img.word(v + 2)
                    fids = [img.word(v + 3 + k) for k in range(n)]
                    print("    value %s: %s" % (img.value(v, CAT_NUMBER[c]), " ".join(str(f) for f in fids)))
        if values and values[0] < heads[0]:
            raise Bad("value before the first heading")
    table = img.word(2)
    count = img.word(table)
    if table + 1 + count > len(img.w):
        raise Bad("file-id table")
    for k in range(count):
        p = img.word(table + 1 + k)
        if p == NONE:
            continue
        if p & FLAG:
            p &= ~FLAG
            name = img.value(img.word(p), False)
            kind, hi, lo = img.word(p + 2), img.word(p + 3), img.word(p + 4)
            print("list %d kind %d %s length %d" % (16 * k, kind, name, hi * 0x100000 + lo))
            continue
        fields = []
        for f in range(6):
            node = img.word(p + 2 * f)
            fields.append(img.value(node, f in (4, 5)))
        q = p + 12
        for kind in INLINE:
            if kind == "n":
                fields.append(str(img.word(q))); q += 1
            elif kind == "s":
                t, taken = img.text(q); fields.append(t); q += taken
            else:
                raw = img.b[3 * q:3 * q + 18]
                if raw[16:18] != b"\xff\xff":
                    raise Bad("rid fill")
                fields.append(raw[:16].hex()); q += 6
        print("track %d %s" % (16 * k, "|".join(fields)))


def write(path):
    # Two tracks and one playlist, laid out by hand from the tables.
    w = [NONE] * 20

    def push_text(s):
        b = s.encode() + b"\0"
        b += b"\0" * ((-len(b)) % 3)
        for i in range(0, len(b), 3):
            w.append(b[i] | b[i + 1] << 8 | b[i + 2] << 16)

    def heading(c, label, prev):
        at = len(w)
        if prev == NONE:
            w[5 + 2 * c] = at
        else:
            w[prev] = at
        w.extend([NONE, prev]); push_text(label)
        return at

    def value(c, prev, fids, val, number):
        at = len(w)
        if prev == NONE:
            w[4 + 2 * c] = at
        else:
            w[prev] = at
        w.extend([NONE, prev, len(fids)] + fids)
        if number:
            w.append(val)
        else:
            push_text(val)
        return at

    tracks = {32: ["Beta", "Album", "Zed", "Rock", 1999, 400000, 2, "c2", 0, 5000, 200, 128000, 2, 0, 77, bytes(range(16))],
              16: ["alpha", "Album", "Abe", "Rock", 1987, 400001, 1, "", 1, 7, 100, 0x800000 | 192000, 2, 1, 78, bytes(16)]}
    nodes = {16: [None] * 12, 32: [None] * 12}
    # title: alpha(16) under A, Beta(32) under B
    h = heading(0, "title", NONE); h1 = heading(0, "A", h); v = value(0, NONE, [16], "alpha", False)
    nodes[16][0:2] = [v, h1]
    h2 = heading(0, "B", h1); v2 = value(0, v, [32], "Beta", False); nodes[32][0:2] = [v2, h2]
    # source: Album with tracks 1 (16) then 2 (32)
    h = heading(1, "source", NONE); h1 = heading(1, "A", h); v = value(1, NONE, [16, 32], "Album", False)
    nodes[16][2:4] = nodes[32][2:4] = [v, h1]
    # artist: Abe (16) under A, Zed (32) under Z
    h = heading(2, "artist", NONE); h1 = heading(2, "A", h); v = value(2, NONE, [16], "Abe", False)
    nodes[16][4:6] = [v, h1]
    h2 = heading(2, "Z", h1); v2 = value(2, v, [32], "Zed", False); nodes[32][4:6] = [v2, h2]
    # genre: Rock, title order alpha then Beta
    h = heading(3, "genre", NONE); v = value(3, NONE, [16, 32], "Rock", False)
    nodes[16][6:8] = nodes[32][6:8] = [v, h]
    # year: 1987 under 1980s, 1999 under 1990s
    h = heading(4, "year", NONE); h1 = heading(4, "1980s", h); v = value(4, NONE, [16], 1987, True)
    nodes[16][8:10] = [v, h1]
    h2 = heading(4, "1990s", h1); v2 = value(4, v, [32], 1999, True); nodes[32][8:10] = [v2, h2]
    # date: 400000 (32), 400001 (16)
    h = heading(5, "date", NONE); v = value(5, NONE, [32], 400000, True); nodes[32][10:12] = [v, h]
    v2 = value(5, v, [16], 400001, True); nodes[16][10:12] = [v2, h]
    # playlist: "Mix" fid 0x120
    h = heading(6, "playlist", NONE); h1 = heading(6, "M", h); pv = value(6, NONE, [0x120], "Mix", False)
    heading(7, "pako", NONE)
    w[3] = len(w)
    pos = {}
    for fid in (16, 32):
        pos[fid] = len(w)
        t = tracks[fid]
        w.extend(nodes[fid])
        w.append(t[6]); push_text(t[7])
        w.extend(t[8:15])
        raw = t[15] + b"\xff\xff"
        for i in range(0, 18, 3):
            w.append(raw[i] | raw[i + 1] << 8 | raw[i + 2] << 16)
    w.append(1)
    pos[0x120] = len(w) | FLAG
    w.extend([pv, h1, 6, 0, 4321])
    w.append(0)
    w[2] = len(w)
    w.append(0x12 + 1)
    table = len(w)
    w.extend([NONE] * 0x13)
    for fid, p in pos.items():
        w[table + fid // 16] = p
    w[0], w[1] = 0x819A55, 3
    open(path, "wb").write(b"".join(struct.pack("<I", x)[:3] for x in w))


if __name__ == "__main__":
    try:
        {"dump": dump, "write": write}[sys.argv[1]](sys.argv[2])
    except (Bad, IndexError, ValueError, struct.error) as e:
        print("bad database image: %s" % e, file=sys.stderr)
        sys.exit(1)
