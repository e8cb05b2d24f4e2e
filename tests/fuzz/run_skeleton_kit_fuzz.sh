#!/bin/sh
# Runs the skeleton kit's fuzz target (atlas text and skeleton JSON) for a
# number of seconds from a fresh seed corpus (skeleton_kit_seeds.py).
# Usage: run_skeleton_kit_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/skeleton-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/skeleton_kit_corpus
mkdir -p "$corpus"
/usr/bin/python3 "$(dirname "$0")/skeleton_kit_seeds.py" "$corpus"
exec "$build/skeleton_kit_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=20 \
    -close_fd_mask=1 -artifact_prefix="$build/skeleton-" "$corpus"
