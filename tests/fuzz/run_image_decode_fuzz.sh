#!/bin/sh
# Runs the image decoders' fuzz target for a number of seconds from a fresh
# seed corpus (small PNG, QOI in both forms, JPEG and GIF files written by
# image_decode_seeds.py). The decoders' console lines go nowhere.
# Usage: run_image_decode_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/image-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/image_decode_corpus
mkdir -p "$corpus"
/usr/bin/python3 "$(dirname "$0")/image_decode_seeds.py" "$corpus"
exec "$build/image_decode_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=20 \
    -close_fd_mask=1 -artifact_prefix="$build/image-" "$corpus"
