#!/bin/sh
# Runs the WAV image loader's fuzz target for a number of seconds from a
# fresh seed corpus (PCM images of every layout and damaged ones, written by
# wav_image_seeds.py).
# Usage: run_wav_image_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/wav-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/wav_image_corpus
mkdir -p "$corpus"
/usr/bin/python3 "$(dirname "$0")/wav_image_seeds.py" "$corpus"
exec "$build/wav_image_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=20 \
    -close_fd_mask=1 -artifact_prefix="$build/wav-" "$corpus"
