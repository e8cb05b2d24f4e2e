#!/bin/sh
# Runs the container text-form fuzz target for a number of seconds, from
# seeds of every kind that the independent Python writer spells, and the
# colon form of maps, and sealed map texts of the run's own secret (kept in
# the build directory, never the user's).
# Usage: run_ds_text_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/crash-* and a non-zero status.
set -eu
build=$1
seconds=${2:-60}
corpus=$build/ds_text_corpus
here=$(dirname "$0")
mkdir -p "$corpus"
export XDG_DATA_HOME="$build/ds_text_secret"
mkdir -p "$XDG_DATA_HOME"
export KILN_SEAL_SEED="$corpus/seed-sealed"
python3 - "$here/../containers/ds_text_forms.py" "$corpus" <<'PY'
import subprocess, sys
writer, corpus = sys.argv[1], sys.argv[2]
kinds = ["stack", "queue", "list", "map", "priority", "grid"]
for control, name in enumerate(kinds):
    text = subprocess.run(["python3", writer, name], capture_output=True, text=True, check=True).stdout.strip()
    with open(f"{corpus}/seed-{name}", "wb") as f:
        f.write(bytes([control]) + bytes.fromhex(text))
with open(f"{corpus}/seed-colon", "wb") as f:
    f.write(bytes([0x10 | 3]) + b"0:3FF0000000000000:4000000000000000,1:6B6579:4,3:6162:6364")
PY
exec "$build/ds_text_fuzz" -max_total_time="$seconds" -max_len=2048 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$build/" "$corpus"
