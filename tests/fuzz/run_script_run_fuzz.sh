#!/bin/sh
# Runs the script-run fuzz target (damaged bytecode of builder-made games) for
# a number of seconds from a fresh seed corpus.
# Usage: run_script_run_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/crash-* and a non-zero status.
# Leaks are not looked for: the frame a step-budget stop interrupts keeps the
# strings and values on its stack (its shape in the middle of a fused run is
# not known), and not every handler that raises gives back all of its
# operands; the target looks for reads, writes and frees outside what the
# code owns.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/script_run_corpus
mkdir -p "$corpus"
"$build/script_run_seeds" "$corpus"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
exec "$build/script_run_fuzz" -max_total_time="$seconds" -max_len=1024 -rss_limit_mb=2048 -timeout=20 -detect_leaks=0 \
    -artifact_prefix="$build/script-" "$corpus"
