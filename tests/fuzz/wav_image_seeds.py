#!/usr/bin/python3
"""Writes the WAV image loader's seed corpus into the directory given: PCM
images of every accepted layout (Python's own wave writer), and hand-built
ones with an odd LIST chunk, an 18-byte fmt chunk, a float format tag, data
before fmt and a data chunk longer than the image."""
import io
import os
import struct
import sys
import wave

out = sys.argv[1]


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def pcm(channels, width, rate, frames):
    b = io.BytesIO()
    with wave.open(b, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(bytes((i * 37) & 0xFF for i in range(frames * channels * width)))
    return b.getvalue()


def chunk(cid, payload, declared=None):
    size = len(payload) if declared is None else declared
    pad = b"\0" if len(payload) % 2 and declared is None else b""
    return cid + struct.pack("<I", size) + payload + pad


def fmt(tag, channels, rate, bits, extra=b""):
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * channels * bits // 8,
                                      channels * bits // 8, bits) + extra)


def riff(body):
    return b"RIFF" + struct.pack("<I", 4 + len(body)) + b"WAVE" + body


samples = bytes(range(64))
for channels in (1, 2):
    for width in (1, 2):
        write(f"pcm-{channels}ch-{width * 8}bit", pcm(channels, width, 22050, 40))
write("list-odd", riff(fmt(1, 1, 8000, 16) + chunk(b"LIST", b"INFOx") + chunk(b"data", samples)))
write("fmt-18", riff(fmt(1, 2, 44100, 16, b"\0\0") + chunk(b"data", samples)))
write("float-tag", riff(fmt(3, 1, 48000, 32) + chunk(b"data", samples)))
write("data-first", riff(chunk(b"data", samples) + fmt(1, 1, 8000, 8)))
write("data-too-long", riff(fmt(1, 1, 8000, 8) + chunk(b"data", samples, 4096)))
write("24-bit", riff(fmt(1, 1, 8000, 24) + chunk(b"data", samples[:63])))
