#!/bin/sh
# Runs the input-state fuzz target (the virtual keys' block of a saved game)
# for a number of seconds from a fresh seed corpus: a block with one virtual
# key and an empty block. Usage: run_input_state_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/input-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/input_state_corpus
mkdir -p "$corpus"
# s32 852, s32 slot count 1, then s16 flags, s16 index and ten s32.
printf '\124\003\000\000\001\000\000\000\001\000\000\000\001\000\000\000\002\000\000\000\003\000\000\000\004\000\000\000\001\000\000\000\001\000\000\000\000\000\000\000\000\000\000\000\101\000\000\000\000\000\000\000' \
    >"$corpus/block-one-key"
printf '\124\003\000\000\000\000\000\000' >"$corpus/block-empty"
exec "$build/input_state_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
    -artifact_prefix="$build/input-" "$corpus"
