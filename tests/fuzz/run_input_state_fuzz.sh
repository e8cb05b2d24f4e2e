#!/bin/sh
# Runs the input-state fuzz target (the virtual keys' block of a saved game,
# the window's PNG reader and the texture decoders) for a number of seconds
# from a fresh seed corpus: a block with one virtual key, an empty block and a
# 2 x 2 PNG. Usage: run_input_state_fuzz.sh <fuzz build dir> [seconds]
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
printf '\211\120\116\107\015\012\032\012\000\000\000\015\111\110\104\122\000\000\000\002\000\000\000\002\010\006\000\000\000\162\266\015\044\000\000\000\022\111\104\101\124\170\234\143\370\317\300\360\037\204\101\250\001\204\001\102\322\006\373\316\010\012\056\000\000\000\000\111\105\116\104\256\102\140\202' \
    >"$corpus/png-2x2"
exec "$build/input_state_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
    -artifact_prefix="$build/input-" "$corpus"
