#!/usr/bin/python3
"""Prints the ID3 tags of an MPEG file as mutagen reads them, one line a frame, for the round-trip
tests of the tag writer.

First line: "v2.<major>" of the ID3v2 tag ("none" without one). Then each ID3v2 frame in file
order as "ID|field|field...": text frames "ID|encoding|text" (several values joined by "/"),
"COMM|encoding|lang|desc|text", "TXXX|encoding|desc|text", "APIC|encoding|mime|type|desc|bytes",
"PRIV|owner|hex", other frames "ID". Last, the ID3v1 tag as "v1|title|artist|album|year|comment|
track|genre" (ISO-8859-1) or "v1 none".
"""
import sys

from mutagen.id3 import ID3, ID3NoHeaderError


def frame_line(f):
    fid = f.FrameID
    if fid == "COMM":
        return "COMM|%d|%s|%s|%s" % (f.encoding, f.lang, f.desc, "/".join(f.text))
    if fid == "TXXX":
        return "TXXX|%d|%s|%s" % (f.encoding, f.desc, "/".join(f.text))
    if fid == "APIC":
        return "APIC|%d|%s|%d|%s|%d" % (f.encoding, f.mime, f.type, f.desc, len(f.data))
    if fid == "PRIV":
        return "PRIV|%s|%s" % (f.owner, f.data.hex())
    if fid.startswith("T"):
        return "%s|%d|%s" % (fid, f.encoding, "/".join(str(t) for t in f.text))
    return fid


def main(path):
    try:
        tags = ID3(path, translate=False, load_v1=False)
        print("v2.%d" % tags.version[1])
        for f in tags.values():
            print(frame_line(f))
    except ID3NoHeaderError:
        print("none")
    with open(path, "rb") as fh:
        data = fh.read()
    v1 = data[-128:]
    if len(data) >= 128 and v1[:3] == b"TAG":
        def text(a, b):
            return v1[a:b].split(b"\x00")[0].decode("latin-1")
        track = v1[126] if v1[125] == 0 else -1
        print("v1|%s|%s|%s|%s|%s|%d|%d" % (text(3, 33), text(33, 63), text(63, 93), text(93, 97),
                                           text(97, 125 if track >= 0 else 127), track, v1[127]))
    else:
        print("v1 none")


if __name__ == "__main__":
    main(sys.argv[1])
