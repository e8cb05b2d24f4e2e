#!/usr/bin/env python3
"""Writes the Ogg reader's seed corpus: Ogg Vorbis files made by oggenc from
mono and stereo 16-bit WAVs of a few lengths and rates, and truncated copies
of each (cut inside the headers and inside the audio pages)."""
import math
import os
import struct
import subprocess
import sys
import tempfile


def wav(path, frames, channels, rate):
    data = bytearray()
    for i in range(frames):
        for c in range(channels):
            data += struct.pack('<h', int(9000 * math.sin(2 * math.pi * (300 + 200 * c) * i / rate)))
    with open(path, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' +
                struct.pack('<IHHIIHH', 16, 1, channels, rate, rate * channels * 2, channels * 2, 16) +
                b'data' + struct.pack('<I', len(data)) + bytes(data))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for frames, channels, rate in [(1000, 1, 48000), (3000, 2, 48000), (20000, 1, 22050), (9000, 2, 44100)]:
            name = 'f%d_c%d_r%d' % (frames, channels, rate)
            w = os.path.join(tmp, name + '.wav')
            o = os.path.join(tmp, name + '.ogg')
            wav(w, frames, channels, rate)
            subprocess.run(['oggenc', '-Q', '-q', '0', '-o', o, w], check=True)
            blob = open(o, 'rb').read()
            open(os.path.join(out, name + '.ogg'), 'wb').write(blob)
            for cut in (58, 200, len(blob) // 2, len(blob) - 7):
                if 0 < cut < len(blob):
                    open(os.path.join(out, '%s_cut%d.ogg' % (name, cut)), 'wb').write(blob[:cut])


if __name__ == '__main__':
    main()
