#!/usr/bin/env bash
# Makes the seed images of the OMFS file-data fuzz target (fuzz/corpus/fuzz_omfs_file_data/) with
# the independent Python builder: files with holes, clusters, mirrors and extent lists that
# spill into continuation blocks.
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/corpus/fuzz_omfs_file_data
mkdir -p "$out"
tool=tools/omfs_image.py
source=$(mktemp)
trap 'rm -f "$source"' EXIT
python3 -c 'import sys; sys.stdout.buffer.write(bytes((i * 131) % 251 for i in range(6000)))' >"$source"
python3 "$tool" build "$out/spilled.img" 1024 40 1 512 1 spilled "s:big:$source" f:a:hi
python3 "$tool" build "$out/mirrored.img" 1024 48 2 512 2 mirrored f:f:xyz "s:s:$source"
python3 "$tool" build "$out/clusters.img" 2048 32 1 512 2 clusters "s:c:$source" f:d:hello
