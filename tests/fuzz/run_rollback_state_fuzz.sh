#!/bin/sh
# Runs the rollback state reader's fuzz target for a number of seconds from a
# fresh seed corpus (the instance section of a builder-made world, cut and
# bit-flipped copies of it for the restore and the detached read, and a
# preference value). Usage: run_rollback_state_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/rollback-crash-* and a non-zero status.
# Leaks are not looked for here: the game stays loaded across inputs and what
# a read lets go is freed by the collections after it.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/rollback_state_corpus
mkdir -p "$corpus"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
KILN_FUZZ_WRITE_SEEDS="$corpus" "$build/rollback_state_fuzz"
exec "$build/rollback_state_fuzz" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 -timeout=20 \
    -detect_leaks=0 -artifact_prefix="$build/rollback-" "$corpus"
