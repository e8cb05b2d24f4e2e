#!/bin/sh
# Runs the gamepad fuzz target for a number of seconds from a fresh seed
# corpus: mapping texts (lines of the built-in text, CR LF, comments, signs,
# marks, bad values), device scripts (a pad with buttons, sticks and a hat,
# then events and an unplugging) and raw input records (one with a key held
# and the pointer set, a torn one) and saved input replays (two frames of
# the mouse and the keyboard, one cut inside a frame, one of another version).
# Usage: run_gamepad_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/gamepad-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/gamepad_corpus
here=$(dirname "$0")
mkdir -p "$corpus"
python3 - "$here/../../src/shell/Gamepad_BuiltinMappings.txt" "$corpus" <<'PY'
import struct, sys
source, corpus = sys.argv[1], sys.argv[2]
lines = open(source, "rb").read().splitlines(keepends=True)
with open(f"{corpus}/text-builtin", "wb") as f:
    f.write(b"\0" + b"".join(lines[:12]))
with open(f"{corpus}/text-forms", "wb") as f:
    f.write(b"\0# c\r\n0300,Pad,a:b1,oops,b:b0,\r\n0300,Pad,a:q1,leftx:-a0~,dpup:h0.1,-leftx:a0,"
            b"platform:Windows\nabc\n0300,P,lefttrigger:a,dpdown:h,back:+b99999999999,\n")
def device(events, unplug):
    out = bytearray(b"\1")
    keys = [0x130, 0x131, 0x133, 0x134]
    out += bytes([len(keys)]) + b"".join(struct.pack("<H", k) for k in keys)
    axes = [(0, -32768, 32767, 0), (1, -32768, 32767, 4000), (0x10, -1, 1, 0), (0x11, -1, 1, 0)]
    out += bytes([len(axes)])
    for code, lo, hi, flat in axes:
        out += struct.pack("<iiiiB", 0, lo, hi, flat, code)
    out += struct.pack("<HHHH", 3, 0x1234, 0x5678, 0x0111)
    mapping = b"a:b0,b:b1,dpup:h0.1,leftx:a0,back:b2"
    out += bytes([len(mapping)]) + mapping + b"\1"
    for _ in range(34):
        out += b"\0"
    out += bytes([len(events)])
    for t, c, v in events:
        out += struct.pack("<BHi", t, c, v)
    if unplug:
        out += b"\xff\0"
    return bytes(out)
with open(f"{corpus}/device-play", "wb") as f:
    f.write(device([(1, 0x130, 1), (3, 0, -32768), (3, 0x10, -1), (3, 0x11, -1), (0, 3, 0)], True))
with open(f"{corpus}/device-odd", "wb") as f:
    f.write(device([(1, 0x2ff, 1), (3, 0x3f, 7), (1, 0xffff, 2), (3, 0x17, 5)], False))
record = bytearray(5146)
record[4112 + 65] = 1
record[5138:5146] = struct.pack("<ii", 320, 240)
with open(f"{corpus}/raw-records", "wb") as f:
    f.write(b"\2" + bytes(record) + bytes(record[:100]))
import zlib
header = struct.pack("<iII", 20817, 7, 3) + b"".join(struct.pack("<I", w * 2654435761 % 2**32) for w in range(16))
header += struct.pack("<iii", 0, 2, 5) + b"\x04\0"
frame = struct.pack("<21i", 320, 240, 1, 1, *([1, 0, 0] * 5), 0, 0) + struct.pack("<773i", 65, 65, *([0] * 771))
with open(f"{corpus}/replay-two", "wb") as f:
    f.write(b"\3" + zlib.compress(header + frame * 2))
with open(f"{corpus}/replay-cut", "wb") as f:
    f.write(b"\3" + zlib.compress(header + frame + frame[:40]))
with open(f"{corpus}/replay-old", "wb") as f:
    f.write(b"\3" + zlib.compress(struct.pack("<i", 20816) + header[4:]))
PY
exec "$build/gamepad_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$build/gamepad-" "$corpus"
