#!/bin/sh
# Runs the file-formats fuzz target (the high-score file, CSV files, zip
# archives extracted into a temporary save area and font files) for a number of seconds from
# a fresh seed corpus (file_formats_seeds.py).
# Usage: run_file_formats_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/files-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/file_formats_corpus
mkdir -p "$corpus"
/usr/bin/python3 "$(dirname "$0")/file_formats_seeds.py" "$corpus"
exec "$build/file_formats_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=20 \
    -close_fd_mask=1 -artifact_prefix="$build/files-" "$corpus"
