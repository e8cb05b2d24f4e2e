#!/bin/sh
# Runs the video player's fuzz target for a number of seconds from a fresh
# seed corpus: tiny clips the ffmpeg command makes (h264 with AAC in MP4, VP8
# with Vorbis in WebM, an odd frame size, a clip without sound) and copies
# of each cut short.
# Usage: run_video_player_fuzz.sh <fuzz build dir> [seconds]
# Exit status 0 when nothing was found; a crash leaves its input as
# <build dir>/video-* and a non-zero status.
set -eu
build=$1
seconds=${2:-30}
corpus=$build/video_player_corpus
mkdir -p "$corpus"
clip() {
    name=$1; shift
    ffmpeg -nostdin -loglevel error -y "$@" "$corpus/$name"
    size=$(stat -c %s "$corpus/$name")
    for cut in 100 $((size / 3)) $((size * 2 / 3)); do
        head -c "$cut" "$corpus/$name" > "$corpus/cut${cut}_$name"
    done
}
clip h264.mp4 -f lavfi -i testsrc=size=32x24:rate=30 -f lavfi -i sine=frequency=440 -t 0.3 \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -b:a 16k
clip vp8.webm -f lavfi -i testsrc=size=32x24:rate=30 -f lavfi -i sine=frequency=440 -t 0.3 \
    -c:v libvpx -c:a libvorbis
clip odd.mkv -f lavfi -i testsrc=size=33x25:rate=60 -f lavfi -i sine=frequency=440:sample_rate=22050 -ac 1 \
    -t 0.2 -c:v libx264 -pix_fmt yuv444p -c:a libvorbis
clip silent.mp4 -f lavfi -i testsrc=size=32x24:rate=30 -t 0.2 -c:v libx264 -pix_fmt yuv420p
exec "$build/video_player_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=20 \
    -close_fd_mask=1 -artifact_prefix="$build/video-" "$corpus"
