#!/usr/bin/env python3
# Puts together the two test files no tool writes, from the published RIFF and ASF layouts:
#   wav OUT            a PCM WAV file with odd-sized chunks (each followed by its pad byte)
#   protect IN OUT     a copy of an ASF file with a Content Encryption object added to its header
import struct
import sys
import uuid


def chunk(cid, data):
    pad = b"\0" if len(data) % 2 else b""
    return cid + struct.pack("<I", len(data)) + data + pad


def wav(out):
    fmt = struct.pack("<HHIIHH", 1, 1, 8000, 8000, 1, 8)
    samples = bytes((128 + (i % 16) * 4) & 0xFF for i in range(801))
    info = b"INFO" + chunk(b"INAM", b"Odd Title\0") + chunk(b"IART", b"Ab\0") + chunk(b"itrk", b"9\0")
    body = b"WAVE" + chunk(b"fmt ", fmt) + chunk(b"odd1", b"xyz") + chunk(b"data", samples) + chunk(b"LIST", info)
    with open(out, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def guid(text):
    return uuid.UUID(text).bytes_le


HEADER = guid("75B22630-668E-11CF-A6D9-00AA0062CE6C")
FILE_PROPERTIES = guid("8CABDCA1-A947-11CF-8EE4-00C00C205365")
CONTENT_ENCRYPTION = guid("1EFB1A30-0B62-11D0-A39B-00A0C90348F6")


def protect(src, out):
    data = open(src, "rb").read()
    assert data[:16] == HEADER
    size, count = struct.unpack_from("<QI", data, 16)
    pos = 30
    objects = []
    while pos < size:
        osize = struct.unpack_from("<Q", data, pos + 16)[0]
        objects.append(data[pos:pos + osize])
        pos += osize
    assert len(objects) == count
    body = b""
    for part in (b"secret", b"DRM\0", b"key-1\0", b"http://example.invalid/\0"):
        body += struct.pack("<I", len(part)) + part
    enc = CONTENT_ENCRYPTION + struct.pack("<Q", 24 + len(body)) + body
    at = next(i for i, o in enumerate(objects) if o[:16] == FILE_PROPERTIES) + 1
    objects.insert(at, enc)
    header_body = b"".join(objects)
    header = HEADER + struct.pack("<QI", 30 + len(header_body), len(objects)) + data[28:30] + header_body
    with open(out, "wb") as f:
        f.write(header + data[size:])


if __name__ == "__main__":
    if sys.argv[1] == "wav":
        wav(sys.argv[2])
    elif sys.argv[1] == "protect":
        protect(sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: gen_audio_test_data.py wav OUT | protect IN OUT")
