#!/bin/sh
# Runs the saved-game reader's fuzz target for a number of seconds from a
# fresh seed corpus (a real save of a builder-made game, cut and bit-flipped
# copies of it). Usage: run_save_load_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/save-crash-* and a non-zero status.
# Leaks are not looked for here: the game stays loaded across inputs and
# what a load lets go is freed by later collections; the process tests of
# the sanitizer build run save and load through whole games and check them.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/save_load_corpus
mkdir -p "$corpus"
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
KILN_FUZZ_WRITE_SEEDS="$corpus" "$build/save_load_fuzz"
exec "$build/save_load_fuzz" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 -timeout=20 -detect_leaks=0 \
    -artifact_prefix="$build/save-" "$corpus"
