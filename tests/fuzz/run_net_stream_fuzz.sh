#!/bin/sh
# Runs the received-bytes fuzz target (streams and datagrams) for a number of
# seconds, starting from seeds that hold framed packets, debugger requests,
# split headers and headers that claim too much.
# Usage: run_net_stream_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/crash-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/net_stream_corpus
mkdir -p "$corpus"
python3 "$(dirname "$0")/net_stream_seeds.py" "$corpus"
exec "$build/net_stream_fuzz" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$build/" "$corpus"
