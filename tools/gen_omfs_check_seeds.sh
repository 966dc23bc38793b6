#!/usr/bin/env bash
# Makes the seed images of the OMFS check fuzz target (fuzz/corpus/fuzz_omfs_check/) with the
# independent Python builder: small volumes with files, folders, holes, mirrors and clusters.
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/corpus/fuzz_omfs_check
mkdir -p "$out"
tool=tools/omfs_image.py
python3 "$tool" build "$out/flat.img" 1024 24 1 1024 1 flat f:a:hi d:d f:d/b:text h:h:3:tail
python3 "$tool" build "$out/mirrored.img" 1024 32 2 512 2 mirrored f:f:xyz d:d d:d/e f:d/e/g:hello
python3 "$tool" build "$out/empty.img" 1024 16 3 1024 1 empty
# A file of five runs, its extent list spilling into a continuation block.
src=$(mktemp)
trap 'rm -f "$src"' EXIT
python3 -c 'import sys; sys.stdout.write("".join(chr(97 + i % 23) for i in range(5 * 1024 - 7)))' >"$src"
python3 "$tool" build "$out/continued.img" 1024 32 1 512 1 continued "s:big:$src" f:small:hi
