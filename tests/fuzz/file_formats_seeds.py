"""Seed corpus of the file-formats fuzz target: the first byte picks the
reader (0 high-score file, 1 CSV, 2 zip archive), the rest is the file."""
import io
import os
import struct
import sys
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def put(name, selector, body):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([selector]) + body)


def hiscore(entries):
    body = b""
    for name, score in entries:
        raw = name.encode()
        body += struct.pack("<I", len(raw)) + raw + b"\xF0" * ((4 - len(raw) % 4) % 4) + struct.pack("<i", score)
    return b"HISC" + struct.pack("<I", 8 + len(body)) + body


table = [("Al", 5)] + [("<nobody>", 0)] * 9
put("hiscore-full", 0, hiscore(table))
put("hiscore-empty-name", 0, hiscore([("", 7)] + table[1:]))
put("hiscore-cut", 0, hiscore(table)[:30])
put("hiscore-long-name", 0, hiscore([("x" * 256, 1)] + table[1:]))

put("csv-plain", 1, b"a,b,c\r\n1,2,3\n")
put("csv-quoted", 1, b'"a,b","say ""hi""",c\r\n"multi\nline",,\n')
put("csv-open-quote", 1, b'a,"never closed\nb,c\n')


def archive(entries, method=zipfile.ZIP_DEFLATED):
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", method) as z:
        for name, body in entries:
            z.writestr(name, body)
    return data.getvalue()


put("zip-plain", 2, archive([("d/", b""), ("d/a.txt", b"aaaa" * 100), ("empty", b"")]))
put("zip-stored", 2, archive([("s.txt", b"stored")], zipfile.ZIP_STORED))
put("zip-escapes", 2, archive([("../x", b"1"), ("/abs", b"2"), ("a/../../y", b"3"), ("ok", b"4")]))
put("zip-twins", 2, archive([("A.txt", b"upper"), ("a.txt", b"lower")]))
put("zip-large", 2, archive([("big", b"z" * 100000)]))
