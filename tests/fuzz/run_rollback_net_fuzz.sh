#!/bin/sh
# Runs the rollback network's fuzz target for a number of seconds from a fresh
# seed corpus (the datagrams of a real exchange between two endpoints, and
# relay messages of every type). Usage: run_rollback_net_fuzz.sh <fuzz build
# dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/rollback-net-crash-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/rollback_net_corpus
mkdir -p "$corpus"
KILN_FUZZ_WRITE_SEEDS="$corpus" "$build/rollback_net_fuzz"
exec "$build/rollback_net_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=20 \
    -artifact_prefix="$build/rollback-net-" "$corpus"
