#!/usr/bin/env bash
# Makes the small Ogg Vorbis, FLAC, WAV and WMA files under tests/data/audio that the tag
# handler tests read. The audio comes from ffmpeg, oggenc and flac; the tags from mutagen,
# metaflac and ffmpeg, so that the files are written by tools independent of our code. The
# one file no tool writes (an ASF file with a Content Encryption object, and a WAV file with
# odd-sized chunks) is put together by gen_audio_test_data.py from the published layouts.
# Usage: tools/gen_audio_test_data.sh   (rewrites every file; commit what changed)
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=tests/data/audio
PY=/usr/bin/python3
mkdir -p "$OUT"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
FF="ffmpeg -hide_banner -loglevel error -y -bitexact"

# Sources: 0.3 s of a sine, mono 8 kHz and stereo 44.1 kHz.
$FF -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.3" -ac 1 "$TMP/mono.wav"
$FF -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=0.2" -ac 2 "$TMP/stereo.wav"

# ---- Ogg Vorbis --------------------------------------------------------------------------
oggenc -Q -q 0 --serial 4660 -o "$TMP/plain.ogg" "$TMP/mono.wav"
"$PY" - "$TMP/plain.ogg" "$OUT/tagged.ogg" <<'PYEOF'
import shutil, sys
from mutagen.oggvorbis import OggVorbis
shutil.copy(sys.argv[1], sys.argv[2])
f = OggVorbis(sys.argv[2])
f.tags.clear()
for k, v in [("TITLE", "Song One"), ("ARTIST", "a"), ("Artist", "b"), ("ALBUM", "Album X"),
             ("DATE", "1999"), ("TRACKNUMBER", "7"), ("REPLAYGAIN_TRACK_GAIN", "-3.20 dB"),
             ("DURATION", "5"), ("COMPOSER", "Comp"), ("GENRE", "Jazz"), ("MOOD", "calm")]:
    f.tags.append((k, v))
f.save()
PYEOF
"$PY" - "$TMP/plain.ogg" "$OUT/untitled.ogg" <<'PYEOF'
import shutil, sys
from mutagen.oggvorbis import OggVorbis
shutil.copy(sys.argv[1], sys.argv[2])
f = OggVorbis(sys.argv[2])
f.tags.clear()
f.tags.append(("ARTIST", "Nobody"))
f.save()
PYEOF
# An ID3v2.3 tag in front of an Ogg file (mutagen inserts it at the start).
"$PY" - "$OUT/tagged.ogg" "$OUT/id3_prefixed.ogg" <<'PYEOF'
import shutil, sys
from mutagen.id3 import ID3, TIT2, TPE1
shutil.copy(sys.argv[1], sys.argv[2])
t = ID3()
t.add(TIT2(encoding=3, text="Id3 Title"))
t.add(TPE1(encoding=3, text="Id3 Artist"))
t.save(sys.argv[2], v2_version=3)
PYEOF
# Stereo, managed constant bitrate: upper = lower = 128 kbit/s; and nominal only (112 kbit/s).
oggenc -Q --managed -b 128 -m 128 -M 128 --serial 4661 -o "$OUT/cbr128.ogg" "$TMP/stereo.wav"
oggenc -Q -b 112 --serial 4662 -o "$OUT/vbr112.ogg" "$TMP/stereo.wav"

# ---- FLAC --------------------------------------------------------------------------------
flac -s -f --no-padding -o "$TMP/plain.flac" "$TMP/mono.wav"
cp "$TMP/plain.flac" "$OUT/tagged.flac"
metaflac --add-padding=512 --set-tag="TITLE=Flac Song" --set-tag="ARTIST=Flac Artist" \
  --set-tag="ALBUM=Flac Album" --set-tag="TRACKNUMBER=7" --set-tag="DATE=2004" \
  --set-tag="date=2005" --set-tag="REPLAYGAIN_TRACK_GAIN=-1.50 dB" --set-tag="CODEC=bogus" \
  --set-tag="PATH=bogus" --set-tag="VERSION=Live" "$OUT/tagged.flac"
cp "$OUT/tagged.flac" "$OUT/id3_prefixed.flac"
"$PY" - "$OUT/id3_prefixed.flac" <<'PYEOF'
import sys
from mutagen.id3 import ID3, TIT2, TPE1
t = ID3()
t.add(TIT2(encoding=3, text="Id3 Flac Title"))
t.add(TPE1(encoding=3, text="Id3 Flac Artist"))
t.save(sys.argv[1], v2_version=3)
PYEOF

# ---- WAV ---------------------------------------------------------------------------------
$FF -i "$TMP/mono.wav" -c:a pcm_s16le -map_metadata -1 -metadata title="Wave Title" \
  -metadata artist="Wave Artist" -metadata album="Wave Album" -metadata date="2001-05-01" \
  -metadata genre="Rock" -metadata comment="Wave Comment" "$OUT/tagged.wav"
$FF -i "$TMP/mono.wav" -c:a adpcm_ima_wav -map_metadata -1 "$OUT/ima.wav"
"$PY" tools/gen_audio_test_data.py wav "$OUT/odd_chunks.wav"
# INFO text in Windows-1252 as other programs write it (ffmpeg stores the bytes it is given:
# "Art\xefst" is Artïst, "\x80 5" is "€ 5"), a LIST chunk of another type (adtl, a cue label)
# inside the RIFF chunk and an ID3v2.3 tag after it, as several taggers append one.
$FF -i "$TMP/mono.wav" -c:a pcm_s16le -map_metadata -1 -metadata title="Cp Title" \
  -metadata artist="$(printf 'Art\xefst')" -metadata comment="$(printf '\x80 5')" "$TMP/cp1252.wav"
"$PY" - "$TMP/cp1252.wav" "$OUT/cp1252_trailer.wav" <<'PYEOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
label = b"labl" + struct.pack("<I", 9) + struct.pack("<I", 1) + b"mark" + b"\0" + b"\0"
adtl = b"LIST" + struct.pack("<I", 4 + len(label)) + b"adtl" + label
riff = data[:4] + struct.pack("<I", struct.unpack("<I", data[4:8])[0] + len(adtl)) + data[8:] + adtl
body = b"TIT2" + struct.pack(">I", 9) + b"\0\0" + b"\0Id3 Tail"
id3 = b"ID3\x03\x00\x00" + bytes([0, 0, 0, len(body)]) + body
open(sys.argv[2], "wb").write(riff + id3)
PYEOF

# ---- WMA / ASF ---------------------------------------------------------------------------
$FF -i "$TMP/mono.wav" -ar 22050 -c:a wmav2 -b:a 32k -map_metadata -1 -metadata title="Wma Title" \
  -metadata artist="Wma Artist" -metadata album="Wma Album" -metadata comment="Wma Comment" \
  "$TMP/plain.wma"
"$PY" - "$TMP/plain.wma" "$OUT/tagged.wma" <<'PYEOF'
import shutil, sys
from mutagen.asf import ASF, ASFDWordAttribute, ASFUnicodeAttribute
shutil.copy(sys.argv[1], sys.argv[2])
f = ASF(sys.argv[2])
f["WM/TrackNumber"] = [ASFUnicodeAttribute("5")]
f["WM/Track"] = [ASFDWordAttribute(3)]
f["WM/Year"] = [ASFUnicodeAttribute("2003")]
f["WM/Genre"] = [ASFUnicodeAttribute("Pop")]
f["WM/Composer"] = [ASFUnicodeAttribute("Wma Composer")]
f.save()
PYEOF
"$PY" - "$TMP/plain.wma" "$OUT/track_only.wma" <<'PYEOF'
import shutil, sys
from mutagen.asf import ASF, ASFDWordAttribute
shutil.copy(sys.argv[1], sys.argv[2])
f = ASF(sys.argv[2])
for k in list(f.keys()):
    del f[k]
f["WM/Track"] = [ASFDWordAttribute(3)]
f.save()
PYEOF
# Attributes in the Header Extension: WM/Year in the Metadata Library (a language is given),
# WM/Composer in the Metadata object (stream 1).
"$PY" - "$TMP/plain.wma" "$OUT/library.wma" <<'PYEOF'
import shutil, sys
from mutagen.asf import ASF, ASFUnicodeAttribute
shutil.copy(sys.argv[1], sys.argv[2])
f = ASF(sys.argv[2])
f["WM/Year"] = [ASFUnicodeAttribute("1980", language=0)]
f["WM/Composer"] = [ASFUnicodeAttribute("Stream One", stream=1)]
f.save()
PYEOF
"$PY" tools/gen_audio_test_data.py protect "$OUT/tagged.wma" "$OUT/protected.wma"
ls -l "$OUT"
