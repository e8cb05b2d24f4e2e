#!/bin/sh
# Runs the buffer-operations fuzz target for a number of seconds.
# Usage: run_buffer_ops_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/crash-* and a non-zero status.
set -eu
build=$1
seconds=${2:-60}
corpus=$build/buffer_ops_corpus
mkdir -p "$corpus"
exec "$build/buffer_ops_fuzz" -max_total_time="$seconds" -max_len=2048 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$build/" "$corpus"
