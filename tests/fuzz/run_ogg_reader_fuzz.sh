#!/bin/sh
# Runs the Ogg reader's fuzz target for a number of seconds from a fresh
# seed corpus: Ogg files the outside encoder makes from short mono and stereo
# WAVs (one under a block, one over two blocks), and truncated copies.
# Usage: run_ogg_reader_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/ogg-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/ogg_reader_corpus
mkdir -p "$corpus"
/usr/bin/python3 "$(dirname "$0")/ogg_reader_seeds.py" "$corpus"
LSAN_OPTIONS="suppressions=$(dirname "$0")/ogg_reader_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
    exec "$build/ogg_reader_fuzz" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 -timeout=20 \
    -close_fd_mask=1 -artifact_prefix="$build/ogg-" "$corpus"
