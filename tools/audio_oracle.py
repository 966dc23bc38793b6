#!/usr/bin/env python3
# Independent checks for the tag handler tests, written from the published Ogg, FLAC and ASF
# layouts (not from our C++):
#   ogg-pages FILE        every page: serial, sequence number, CRC good/bad, one line each
#   ogg-audio-start FILE  offset of the first byte after the page completing the third packet
#   flac-audio-start FILE offset of the first audio frame (after an ID3v2 tag and the metadata)
#   rid FILE START        the rid of [START, size): MD5 of the region, or the XOR of the MD5s
#                         of three 64 KiB windows for longer regions
import hashlib
import struct
import sys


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
    elif cmd == "rid":
        print(rid(data, int(sys.argv[3])))
    else:
        raise SystemExit("unknown command")


if __name__ == "__main__":
    main()
