#!/usr/bin/env python3
# Reader and writer of column-table files (version 2), written from the file's format tables
# alone, so that tests can check the library's table files against an independent program.
#
#   column_table_file.py dump FILE    prints the columns, pending records, rows and deleted rows;
#                                     exits 1 when the file breaks the format
#   column_table_file.py write FILE   writes the sample table the tests load (sample.ctf)
import struct
import sys


class Bad(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise Bad("short file")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]


def unpack_record(types, raw):
    out, pos = [], 0
    for t in types:
        if t in (0, 2):
            pos = (pos + 3) & ~3
        if t == 0:
            out.append(str(struct.unpack_from("<i", raw, pos)[0])); pos += 4
        elif t == 1:
            end = raw.index(b"\0", pos)
            out.append(raw[pos:end].decode("utf-8", "replace")); pos = end + 1
        elif t == 2:
            n = struct.unpack_from("<I", raw, pos)[0]; pos += 4
            out.append(raw[pos:pos + n].hex()); pos += n
        elif t == 3:
            out.append(str(raw[pos])); pos += 1
        elif t == 4:
            out.append(str(struct.unpack_from("<h", raw, pos)[0])); pos += 2
    if pos != len(raw):
        raise Bad("record length")
    return out


def dump(path):
    r = Reader(open(path, "rb").read())
    if r.u32() != 2:
        raise Bad("version")
    stamp = r.u32()
    p1, p2, count = r.u32(), r.u32(), r.u32()
    cols = [(r.u32(), r.u32()) for _ in range(count)]
    names = r.take(r.u32()).decode("utf-8").split(" ")
    if len(names) != count + 1 or names[-1] != "":
        raise Bad("names")
    types = [t for t, _ in cols]
    if any(t > 4 for t in types):
        raise Bad("type")
    print("params %d %d" % (p1, p2))
    for (t, f), n in zip(cols, names):
        print("column %s %d %d" % (n, t, f))
    last = -1
    for _ in range(r.u32()):
        key, length = r.u32(), r.u32()
        if key <= last:
            raise Bad("pending order")
        last = key
        print("pending %d %s" % (key, "|".join(unpack_record(types, r.take(length)))))
    next_key, rows = r.u32(), r.u32()
    print("next %d rows %d" % (next_key, rows))
    columns = []
    if rows:
        for t in types:
            if t == 0:
                columns.append([str(v) for v in struct.unpack("<%di" % rows, r.take(4 * rows))])
            elif t == 1:
                size = r.u32()
                offs = struct.unpack("<%dI" % rows, r.take(4 * rows))
                heap = r.take(size)
                col = []
                for o in offs:
                    if o >> 24 or o >= size:
                        raise Bad("offset")
                    col.append(heap[o:heap.index(b"\0", o)].decode("utf-8", "replace"))
                columns.append(col)
            elif t == 2:
                offs = struct.unpack("<%dI" % (rows + 1), r.take(4 * (rows + 1)))
                data = r.take(offs[-1])
                columns.append([data[offs[i]:offs[i + 1]].hex() for i in range(rows)])
            elif t == 3:
                columns.append([str(v) for v in r.take(rows)])
            else:
                columns.append([str(v) for v in struct.unpack("<%dh" % rows, r.take(2 * rows))])
    for i in range(rows):
        print("row %d %s" % (i, "|".join(c[i] for c in columns)))
    n = r.u32()
    if n not in (0, (rows + 7) // 8):
        raise Bad("bitmap")
    bitmap = r.take(n)
    print("deleted %s" % " ".join(str(i) for i in range(rows) if n and bitmap[i // 8] >> (i % 8) & 1))
    if r.u32() != stamp or r.pos != len(r.data):
        raise Bad("trailer")


def write(path):
    # Columns fid (int32, sorted), title (string), art (blob), rating (u8), delta (int16).
    names = ["fid", "title", "art", "rating", "delta"]
    types = [(0, 1), (1, 0), (2, 0), (3, 0), (4, 0)]
    rows = [(272, "Beta", b"\x01\x02", 5, -2), (256, "alpha", b"", 0, 300), (288, "Beta", b"\xff", 255, -32768)]
    out = bytearray(struct.pack("<II", 2, 0x5EED))
    out += struct.pack("<III", 8, 3, len(types))
    for t, f in types:
        out += struct.pack("<II", t, f)
    text = "".join(n + " " for n in names).encode()
    out += struct.pack("<I", len(text)) + text
    # One pending record (a new one, key 3): fid 304, title "Gamma", art 3 bytes, 9, 7.
    rec = bytearray(struct.pack("<i", 304)) + b"Gamma\0"
    rec += b"\0" * ((-len(rec)) % 4) + struct.pack("<I", 3) + b"xyz" + bytes([9]) + struct.pack("<h", 7)
    out += struct.pack("<I", 1) + struct.pack("<II", 3, len(rec)) + rec
    out += struct.pack("<II", 4, len(rows))
    out += struct.pack("<3i", *[r[0] for r in rows])
    heap = b"alpha\0Beta\0"
    out += struct.pack("<I", len(heap)) + struct.pack("<3I", 6, 0, 6) + heap
    blobs = [r[2] for r in rows]
    offs = [0]
    for b in blobs:
        offs.append(offs[-1] + len(b))
    out += struct.pack("<4I", *offs) + b"".join(blobs)
    out += bytes(r[3] for r in rows)
    out += struct.pack("<3h", *[r[4] for r in rows])
    out += struct.pack("<I", 1) + bytes([0b010])  # row 1 deleted
    out += struct.pack("<I", 0x5EED)
    open(path, "wb").write(out)


if __name__ == "__main__":
    try:
        {"dump": dump, "write": write}[sys.argv[1]](sys.argv[2])
    except (Bad, IndexError, ValueError, struct.error) as e:
        print("bad table file: %s" % e, file=sys.stderr)
        sys.exit(1)
