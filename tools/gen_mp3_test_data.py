#!/usr/bin/python3
"""Writes the MPEG audio test files under tests/data/mp3/.

The audio is synthetic: valid MPEG frame headers (from the ISO/IEC 11172-3 and 13818-3 tables)
with zero payloads, a Xing/LAME frame and a VBRI frame built from their published layouts. The
ID3v2.3 and ID3v2.4 tags and the ID3v1 tags are written by mutagen (python3-mutagen); the few
layouts mutagen does not write (ID3v2.2, tag- and frame-level unsynchronisation, Lyrics3) are
put together here byte by byte from the ID3 and Lyrics3 documents.

Run from the repository root: tools/gen_mp3_test_data.py [output folder]
"""
import os
import struct
import sys

from mutagen.id3 import (APIC, COMM, ID3, PRIV, TALB, TCON, TDRC, TIT2, TIT3, TMOO, TPE1, TPE2, TRCK, TXXX, TYER)

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join("tests", "data", "mp3")

# MPEG-1 Layer III, 128 kbit/s, 44100 Hz, joint stereo, original: 417-byte frames.
HEADER_128K = bytes([0xFF, 0xFB, 0x90, 0x64])
# MPEG-1 Layer III, 64 kbit/s, 44100 Hz: 208 bytes.
HEADER_64K = bytes([0xFF, 0xFB, 0x50, 0x64])
# MPEG-2 Layer III, 64 kbit/s, 22050 Hz, single channel, copyright set, a copy: 208 bytes.
HEADER_MPEG2_MONO = bytes([0xFF, 0xF3, 0x80, 0xC8])

PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489") + b"\x00" * 8


def frame_length(header):
    rate_index = (header[2] >> 4) & 15
    mpeg1 = (header[1] >> 3) & 3 == 3
    kbps = ([0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320] if mpeg1 else
            [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160])[rate_index]
    rate = ([44100, 48000, 32000] if mpeg1 else [22050, 24000, 16000])[(header[2] >> 2) & 3]
    samples = 1152 if mpeg1 else 576
    return samples * kbps * 1000 // (8 * rate) + ((header[2] >> 1) & 1)


def frame(header, fill=0x00):
    return header + bytes([fill]) * (frame_length(header) - 4)


def frames(header, n):
    return b"".join(frame(header, 0x11 * (i % 5)) for i in range(n))


def crc16_arc(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def xing_frame(marker, total_frames, total_bytes):
    f = bytearray(frame(HEADER_128K))
    at = 36  # after the MPEG-1 two-channel side information
    f[at:at + 4] = marker
    f[at + 4:at + 8] = struct.pack(">I", 0xF)  # frames, bytes, table, quality
    f[at + 8:at + 12] = struct.pack(">I", total_frames)
    f[at + 12:at + 16] = struct.pack(">I", total_bytes)
    f[at + 16:at + 116] = bytes(i * 256 // 100 for i in range(100))
    f[at + 116:at + 120] = struct.pack(">I", 57)
    ext = bytearray(34)
    ext[0:9] = b"LAME3.100"
    ext[11:15] = struct.pack(">I", 0x3F000000)  # peak 0.5
    ext[15:17] = struct.pack(">H", 0x2C1F)  # radio gain
    ext[17:19] = struct.pack(">H", 0x4C0A)  # audiophile gain
    ext[21:24] = ((576 << 12) | 1000).to_bytes(3, "big")  # encoder delay and padding
    e = at + 120
    f[e:e + 34] = ext
    f[e + 34:e + 36] = struct.pack(">H", crc16_arc(bytes(f[:e + 34])))
    return bytes(f)


def vbri_frame(total_frames, total_bytes, entry_sizes):
    f = bytearray(frame(HEADER_128K))
    at = 36
    f[at:at + 4] = b"VBRI"
    f[at + 4:at + 26] = struct.pack(">HHHIIHHHH", 1, 1105, 75, total_bytes, total_frames, len(entry_sizes), 1, 2, 1)
    table = b"".join(struct.pack(">H", s) for s in entry_sizes)
    f[at + 26:at + 26 + len(table)] = table
    return bytes(f)


def id3v1(title, artist, album, year, comment, track, genre):
    def field(text, n):
        return text.encode("latin-1")[:n].ljust(n, b"\x00")
    return b"TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4) + field(
        comment, 28) + bytes([0, track, genre])


def syncsafe(n):
    return bytes([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127])


def unsync(data):
    out = bytearray()
    for i, b in enumerate(data):
        out.append(b)
        if b == 0xFF and (i + 1 == len(data) or data[i + 1] == 0 or data[i + 1] >= 0xE0):
            out.append(0)
    return bytes(out)


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def tag_with_mutagen(name, audio, tags, v2_version, v1):
    path = os.path.join(OUT, name)
    write(name, audio)
    t = ID3()
    for frame_ in tags:
        t.add(frame_)
    t.save(path, v2_version=v2_version, v1=v1, padding=lambda info: 256)


def main():
    os.makedirs(OUT, exist_ok=True)

    # ID3v2.3 with text, comment, picture, user text and private frames, and an ID3v1 tag.
    tag_with_mutagen("v23_full.mp3", frames(HEADER_128K, 6), [
        TIT2(encoding=3, text="Café Tune"),
        TPE1(encoding=3, text="Artist One"),
        TALB(encoding=3, text="First Album"),
        TYER(encoding=3, text="2003"),
        TCON(encoding=3, text="(17)"),
        TRCK(encoding=3, text="5/12"),
        TIT3(encoding=1, text="ÿ-Ω"),
        COMM(encoding=3, lang="eng", desc="", text="A comment"),
        APIC(encoding=3, mime="image/png", type=3, desc="front", data=PNG),
        TXXX(encoding=3, desc="MyKey", text="my value"),
        PRIV(owner="x@example.org", data=b"\x01\x02\x03"),
    ], 3, 2)

    # ID3v2.4 with UTF-8 texts, an ensemble without artist, a timestamp and a mood.
    tag_with_mutagen("v24_utf8.mp3", frames(HEADER_128K, 4), [
        TIT2(encoding=3, text="Ünïcødé ✓"),
        TPE2(encoding=3, text="The Band"),
        TDRC(encoding=3, text="1999-05-01"),
        TMOO(encoding=3, text="calm"),
        TCON(encoding=3, text="Rock"),
        COMM(encoding=3, lang="eng", desc="d", text="ütf comment"),
    ], 4, 0)

    # ID3v2.2: three-character frames, a picture with an image format and an unknown frame.
    def f22(fid, body):
        return fid + len(body).to_bytes(3, "big") + body
    body22 = (f22(b"TT2", b"\x00Old Title") + f22(b"TP1", b"\x00Old Artist") + f22(b"TAL", b"\x00Old Album") +
              f22(b"TYE", b"\x001987") + f22(b"COM", b"\x00eng\x00old comment") +
              f22(b"PIC", b"\x00JPG\x03pic\x00" + b"\xFF\xD8\xFF\xE0jpegdata") + f22(b"XYZ", b"\x00ignored"))
    body22 += b"\x00" * 64
    write("v22.mp3", b"ID3\x02\x00\x00" + syncsafe(len(body22)) + body22 + frames(HEADER_128K, 4))

    # ID3v2.3 with tag-level unsynchronisation: a UTF-16 title holding U+00FF (bytes FF 00).
    def f23(fid, body):
        return fid + struct.pack(">IH", len(body), 0) + body
    title = "ÿes".encode("utf-16")  # BOM FF FE, then FF 00 ...
    body23 = f23(b"TIT2", b"\x01" + title) + f23(b"TPE1", b"\x00Unsync Artist") + b"\x00" * 32
    raw = unsync(body23)
    write("v23_unsync.mp3", b"ID3\x03\x00\x80" + syncsafe(len(raw)) + raw + frames(HEADER_128K, 4))

    # ID3v2.4 with a frame-level unsynchronised frame (with data length indicator) and an
    # extended header; a footer ends the tag.
    tit2 = b"\x01" + "ÿ4".encode("utf-16")
    tit2_raw = unsync(tit2)
    f24 = b"TIT2" + syncsafe(len(tit2_raw) + 4) + b"\x00\x03" + syncsafe(len(tit2)) + tit2_raw
    f24 += b"TPE1" + syncsafe(8) + b"\x00\x00" + b"\x00Art 2.4"
    ext = syncsafe(6) + b"\x01\x00"
    body24 = ext + f24 + b"\x00" * 20
    write("v24_unsync_footer.mp3",
          b"ID3\x04\x00\x50" + syncsafe(len(body24)) + body24 + b"3DI\x04\x00\x50" + syncsafe(len(body24)) +
          frames(HEADER_128K, 4))

    # Xing and Info headers with the LAME extension (correct CRC), then frames of varying rate.
    audio = frames(HEADER_128K, 3) + frames(HEADER_64K, 3)
    write("xing_vbr.mp3", xing_frame(b"Xing", 6, len(audio) + 417) + audio)
    tag_with_mutagen("info_cbr.mp3", xing_frame(b"Info", 6, 6 * 417) + frames(HEADER_128K, 5),
                     [TIT2(encoding=3, text="Info")], 3, 0)

    # A VBRI header with a seek table of three entries.
    write("vbri.mp3", vbri_frame(6, 7 * 417, [417 * 2, 417 * 2, 417 * 2]) + frames(HEADER_128K, 6))

    # MPEG-2 single-channel frames behind junk bytes, no tags.
    write("mpeg2_mono_junk.mp3", b"\x00junk\x12" * 9 + frames(HEADER_MPEG2_MONO, 6))

    # A Lyrics3 v2 block between the audio and an ID3v1 tag.
    lyrics = b"LYRICSBEGIN" + b"IND00003110" + b"LYR00010hello song"
    write("lyrics3.mp3",
          frames(HEADER_128K, 4) + lyrics + b"%06d" % len(lyrics) + b"LYRICS200" +
          id3v1("V1 Title", "V1 Artist", "V1 Album", "0000", "v1 comment", 7, 255))

    # Only an ID3v1 tag; no ID3v2 title, so the file name gives it.
    write("My_Song.mp3", frames(HEADER_128K, 4) + id3v1("", "Somebody", "", "1977", "", 0, 140))


if __name__ == "__main__":
    main()
