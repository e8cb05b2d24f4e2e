#!/usr/bin/env python3
"""Writes the audio-group file fuzz target's seed corpus: side files holding
a WAV entry, an Ogg entry (made by oggenc) and a second WAV for the three
sounds of group 1, and damaged copies: truncated, a wrong chunk tag, an empty
chunk, a chunk longer than the file, an entry count past the chunk, entry
offsets and lengths outside the file."""
import math
import os
import struct
import subprocess
import sys
import tempfile


def wav(frames, rate=22050):
    data = b''.join(struct.pack('<h', int(9000 * math.sin(i / 7.0))) for i in range(frames))
    return (b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' +
            struct.pack('<IHHIIHH', 16, 1, 1, rate, rate * 2, 2, 16) + b'data' + struct.pack('<I', len(data)) + data)


def group_file(entries, tag=b'AUDO', length=None, count=None):
    payload = bytearray(struct.pack('<I', len(entries) if count is None else count))
    table = len(payload)
    payload += b'\0' * (4 * len(entries))
    for i, e in enumerate(entries):
        struct.pack_into('<I', payload, table + 4 * i, 16 + len(payload))
        payload += struct.pack('<I', len(e)) + e
        payload += b'\0' * (-len(payload) % 4)
    n = len(payload) if length is None else length
    return b'FORM' + struct.pack('<I', 8 + len(payload)) + tag + struct.pack('<I', n) + bytes(payload)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        w = os.path.join(tmp, 'tone.wav')
        open(w, 'wb').write(wav(3000, 48000))
        o = os.path.join(tmp, 'tone.ogg')
        subprocess.run(['oggenc', '-Q', '-q', '0', '-o', o, w], check=True)
        ogg = open(o, 'rb').read()
    whole = group_file([wav(400), ogg, ogg])
    seeds = {
        'whole': whole,
        'wavs': group_file([wav(100), wav(50), wav(10)]),
        'tag': group_file([wav(100)], tag=b'WAVE'),
        'empty_chunk': group_file([wav(100)], length=0),
        'long_chunk': group_file([wav(100)], length=1 << 20),
        'count_past': group_file([wav(100)], count=1000),
        'one_entry': group_file([wav(100)]),
    }
    bad = bytearray(whole)
    struct.pack_into('<I', bad, 20, len(bad) + 4)
    seeds['offset_past'] = bytes(bad)
    bad = bytearray(whole)
    struct.pack_into('<I', bad, struct.unpack_from('<I', whole, 20)[0], 0x7fffffff)
    seeds['length_past'] = bytes(bad)
    for cut in (8, 15, 19, 40, len(whole) // 2, len(whole) - 3):
        seeds['cut%d' % cut] = whole[:cut]
    for name, blob in seeds.items():
        open(os.path.join(out, name + '.dat'), 'wb').write(blob)


main()
