#!/usr/bin/env python3
"""Writes the seed corpus of the JSON and INI fuzz target: each file is one
selector byte (0 json_parse, 1 json_decode, 2 INI, 3 a layer effect
definition) and a text. The JSON seeds
include nesting at, one above and far above the limit, comments, trailing
commas, long integers, int64 strings, escapes and a byte-order mark."""
import os
import sys

LIMIT = 512

def nested(depth, leaf=""):
    return "[" * depth + leaf + "]" * depth

JSON = [
    '{"a": 1, "b": [true, false, null], "c": {"d": "e\\u00e9\\n"}}',
    "[1, 2, ] /* comment */ // line",
    "100000000000000000000000000000",
    "[-12345678901234567890, 1.5e308, 1e-320]",
    '"@i64@1000000000000001$i64$"',
    '"@i64@zz$i64$"',
    "'single'",
    "NaN",
    "\ufeff{\"bom\": 1}",
    nested(LIMIT, "1"),
    nested(LIMIT + 1, "1"),
    nested(4000),
    '{"a":' * (LIMIT - 1) + "1" + "}" * (LIMIT - 1),
    '{"a": [1, {"b": [2, {"c": [3]}]}]}',
]
DECODE = [
    "hello",
    "[1,2]",
    'x", "admin": "1',
    "[1], \"x\": [2]",
    "{abc}",
    "a\\u0041\\n",
    "{\"k\": [null, {\"m\": []}]}",
]
INI = [
    "[s]\r\nk=\"v\"\r\n",
    "; comment\n[a]\nb = 'c' ; tail\nd=e # x\n[A]\nb=\"q\"\n",
    "junk\n[sec\nkey\n=\n[x]\nk='a\"b'\nk2=\"unclosed\n",
]

EFFECTS = [
    '{"name":"fx","type":"filter","parameters":[{"name":"v","type":"float","elements":2,"arraysize":3,'
    '"defaults":[1,2,3,4],"min":0,"max":[9,9]},{"name":"s","type":"sampler","elements":1,"default":"spr",'
    '"options":"repeat|filter"},{"name":"b","type":"bool","elements":1,"default":true},7]}',
    '{"type":"effect","parameters":[{"name":"i","type":"int","elements":4,"arraysize":65535,"defaults":[1]}]}',
    '{"name":"x","type":"filter","parameters":[{"elements":5},{"arraysize":70000},{"elements":-1}]}',
    '[' * LIMIT + ']' * LIMIT,
]

def main(directory):
    os.makedirs(directory, exist_ok=True)
    n = 0
    for selector, texts in ((0, JSON), (1, JSON + DECODE), (2, INI), (3, EFFECTS)):
        for text in texts:
            with open(os.path.join(directory, "seed%03d" % n), "wb") as f:
                f.write(bytes([selector]) + text.encode("utf-8"))
            n += 1

if __name__ == "__main__":
    main(sys.argv[1])
