#!/bin/sh
# Runs the audio-group file fuzz target for a number of seconds from a fresh
# seed corpus (side files of WAV and Ogg entries, truncated and damaged ones,
# written by audio_group_seeds.py).
# Usage: run_audio_group_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/group-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/audio_group_corpus
mkdir -p "$corpus"
/usr/bin/python3 "$(dirname "$0")/audio_group_seeds.py" "$corpus"
LSAN_OPTIONS="suppressions=$(dirname "$0")/ogg_reader_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
    exec "$build/audio_group_fuzz" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 -timeout=20 \
    -close_fd_mask=1 -artifact_prefix="$build/group-" "$corpus"
