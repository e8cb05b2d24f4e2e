#!/bin/sh
# Runs the chunk-loader fuzz target for a number of seconds from a fresh seed
# corpus. Usage: run_chunk_loader_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/crash-* and a non-zero status.
set -eu
build=$1
seconds=${2:-60}
corpus=$build/chunk_loader_corpus
mkdir -p "$corpus"
"$build/chunk_loader_seeds" "$corpus"
exec "$build/chunk_loader_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
    -artifact_prefix="$build/" "$corpus"
