#!/bin/sh
# Runs the debugger-request fuzz target for a number of seconds, starting
# from seeds that hold every command, batches, breakpoints with and without
# conditions, and requests shorter than their payload.
# Usage: run_debug_request_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/crash-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/debug_request_corpus
mkdir -p "$corpus"
python3 "$(dirname "$0")/debug_request_seeds.py" "$corpus"
exec "$build/debug_request_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$build/" "$corpus"
