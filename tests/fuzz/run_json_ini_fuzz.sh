#!/bin/sh
# Runs the JSON and INI readers' fuzz target for a number of seconds from a
# fresh seed corpus (json_ini_seeds.py: deep nesting around the limit, the
# lenient forms, long integers, json_decode's wrapped texts, INI files).
# Usage: run_json_ini_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/json-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/json_ini_corpus
mkdir -p "$corpus"
/usr/bin/python3 "$(dirname "$0")/json_ini_seeds.py" "$corpus"
exec "$build/json_ini_fuzz" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 -timeout=20 \
    -close_fd_mask=1 -artifact_prefix="$build/json-" "$corpus"
