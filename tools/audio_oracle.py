#!/usr/bin/env python3
# Independent checks for the tag handler tests, written from the published Ogg, FLAC and ASF
# layouts (not from our C++):
#   ogg-pages FILE        every page: serial, sequence number, CRC good/bad, one line each
#   ogg-audio-start FILE  offset of the first byte after the page completing the third packet
#   flac-audio-start FILE offset of the first audio frame (after an ID3v2 tag and the metadata)
#   asf-check FILE        "ok" when the Header object's size and count and File Properties'
#                         file size agree with the file, else what is wrong
#   asf-protected-rid FILE the rid of a protected ASF file: MD5 of "%08X%08X" of the duration
#                         (100 ns, play duration less preroll), album, author and title
#   rid FILE START        the rid of [START, size): MD5 of the region, or the XOR of the MD5s
#                         of three 64 KiB windows for longer regions
import hashlib
import struct
import sys
import uuid


def id3_size(data):
    if data[:3] != b"ID3" or len(data) < 10 or any(b & 0x80 for b in data[6:10]):
        return 0
    size = (data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9]
    footer = 10 if data[3] >= 4 and data[5] & 0x10 else 0
    return 10 + size + footer


def crc32_ogg(data):
    crc = 0
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def ogg_pages(data, pos):
    while pos + 27 <= len(data):
        if data[pos:pos + 4] != b"OggS":
            raise SystemExit("no capture pattern at %d" % pos)
        nseg = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + nseg]
        hlen = 27 + nseg
        blen = sum(lacing)
        page = data[pos:pos + hlen + blen]
        serial, seq, crc = struct.unpack_from("<III", data, pos + 14)
        check = bytearray(page)
        check[22:26] = b"\0\0\0\0"
        yield pos, hlen + blen, serial, seq, crc == crc32_ogg(bytes(check)), lacing
        pos += hlen + blen


def ogg_audio_start(data):
    start = id3_size(data)
    packets = 0
    for pos, length, _, _, _, lacing in ogg_pages(data, start):
        packets += sum(1 for v in lacing if v < 255)
        if packets >= 3:
            return pos + length
    raise SystemExit("fewer than three packets")


def flac_audio_start(data):
    pos = id3_size(data)
    if data[pos:pos + 4] != b"fLaC":
        raise SystemExit("no fLaC marker")
    pos += 4
    while True:
        head = data[pos]
        length = int.from_bytes(data[pos + 1:pos + 4], "big")
        pos += 4 + length
        if head & 0x80:
            return pos


def rid(data, first):
    end = len(data)
    w = 0x10000
    if end - first <= w:
        return hashlib.md5(data[first:end]).hexdigest()
    m = (first + end - w) // 2
    out = bytes(16)
    for s in (first, end - w, m):
        d = hashlib.md5(data[s:s + w]).digest()
        out = bytes(a ^ b for a, b in zip(out, d))
    return out.hex()


def asf_objects(data):
    size, count = struct.unpack_from("<QI", data, 16)
    pos, objects = 30, []
    for _ in range(count):
        guid = uuid.UUID(bytes_le=data[pos:pos + 16])
        osize = struct.unpack_from("<Q", data, pos + 16)[0]
        objects.append((str(guid).upper(), data[pos + 24:pos + osize]))
        pos += osize
    return size, count, pos, objects


FILE_PROPERTIES = "8CABDCA1-A947-11CF-8EE4-00C00C205365"
CONTENT_DESCRIPTION = "75B22633-668E-11CF-A6D9-00AA0062CE6C"
EXTENDED_CONTENT = "D2D0A440-E307-11D2-97F0-00A0C95EA850"
DATA = "75B22636-668E-11CF-A6D9-00AA0062CE6C"


def asf_check(data):
    size, count, end, objects = asf_objects(data)
    if end != size:
        return "objects end at %d, header size %d" % (end, size)
    if str(uuid.UUID(bytes_le=data[size:size + 16])).upper() != DATA:
        return "no Data object after the header"
    fp = dict(objects)[FILE_PROPERTIES]
    if struct.unpack_from("<Q", fp, 16)[0] != len(data):
        return "file size field %d, file %d" % (struct.unpack_from("<Q", fp, 16)[0], len(data))
    return "ok"


def wide(b):
    return b.decode("utf-16-le").split("\0")[0]


def asf_protected_rid(data):
    objects = dict(asf_objects(data)[3])
    fp = objects[FILE_PROPERTIES]
    play, = struct.unpack_from("<Q", fp, 40)
    preroll, = struct.unpack_from("<Q", fp, 56)
    duration = play - preroll * 10000
    cd = objects[CONTENT_DESCRIPTION]
    lengths = struct.unpack_from("<5H", cd, 0)
    pos, strings = 10, []
    for n in lengths:
        strings.append(wide(cd[pos:pos + n]))
        pos += n
    album = ""
    ecd = objects[EXTENDED_CONTENT]
    pos, n = 2, struct.unpack_from("<H", ecd, 0)[0]
    for _ in range(n):
        nl, = struct.unpack_from("<H", ecd, pos)
        name = wide(ecd[pos + 2:pos + 2 + nl])
        vt, vl = struct.unpack_from("<HH", ecd, pos + 2 + nl)
        value = ecd[pos + 6 + nl:pos + 6 + nl + vl]
        if name == "WM/AlbumTitle" and vt == 0:
            album = wide(value)
        pos += 6 + nl + vl
    text = "%08X%08X" % (duration >> 32, duration & 0xFFFFFFFF) + album + strings[1] + strings[0]
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read()
    if cmd == "ogg-pages":
        for pos, length, serial, seq, good, _ in ogg_pages(data, id3_size(data)):
            print(serial, seq, "good" if good else "bad")
    elif cmd == "ogg-audio-start":
        print(ogg_audio_start(data))
    elif cmd == "flac-audio-start":
        print(flac_audio_start(data))
    elif cmd == "asf-check":
        print(asf_check(data))
    elif cmd == "asf-protected-rid":
        print(asf_protected_rid(data))
    elif cmd == "rid":
        print(rid(data, int(sys.argv[3])))
    else:
        raise SystemExit("unknown command")


if __name__ == "__main__":
    main()
