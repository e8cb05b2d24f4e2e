#!/bin/sh
# Runs the WebSocket server fuzz target (frames and opening requests) for a number of
# seconds, starting from seeds that hold fragmented messages, control frames,
# lengths past the cap and opening requests whole, split and broken.
# Usage: run_net_protocol_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/crash-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/net_protocol_corpus
mkdir -p "$corpus"
python3 "$(dirname "$0")/net_protocol_seeds.py" "$corpus"
exec "$build/net_protocol_fuzz" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$build/" "$corpus"
