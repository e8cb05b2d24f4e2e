#!/usr/bin/env python3
"""Writes the seed corpus of the skeleton kit's fuzz target: one selector byte
(0 atlas text, 1 skeleton JSON) and a text. The seeds hold every attachment
and timeline kind, weighted vertices, draw orders, bezier and stepped keys,
nesting around the depth limit and counts past the limits."""
import json
import os
import sys

ATLAS = [
    "p.png\nsize: 16, 16\na\n  xy: 0, 0\n  size: 8, 8\n  orig: 10, 10\n  offset: 1, 1\n\nq.png\nsize: 4, 4\n",
    "p.png\nsize: 99999, 4\n",
    "\n\n" + "p.png\n" * 70,
    "p.png\n" + "r\n  xy: 1, 2\n" * 9000,
    "  xy: 0, 0\n",
]

FULL = {
    "bones": [{"name": "r"}, {"name": "c", "parent": "r", "x": 5, "rotation": 30, "shearX": 4,
                                "transform": "noScale"},
              {"name": "d", "parent": "c", "transform": "noRotationOrReflection", "scaleY": -1}],
    "slots": [{"name": "s", "bone": "c", "attachment": "a", "color": "ff00ff80", "dark": "102030",
               "blend": "additive"},
              {"name": "m", "bone": "d", "attachment": "m"},
              {"name": "k", "bone": "r", "attachment": "k"},
              {"name": "x", "bone": "r", "attachment": "x"}],
    "skins": [{"name": "default", "attachments": {
        "s": {"a": {"width": 8, "height": 8, "rotation": 45}, "b": {"path": "b"}},
        "m": {"m": {"type": "mesh", "path": "b", "uvs": [0, 0, 1, 0, 1, 1], "triangles": [0, 1, 2],
                    "vertices": [2, 0, 1, 1, 0.5, 1, 2, 2, 0.5, 1, 1, 0, 0, 1, 1, 2, 3, 3, 1]}},
        "k": {"k": {"type": "clipping", "end": "m", "vertexCount": 3, "vertices": [0, 0, 9, 0, 0, 9]}},
        "x": {"x": {"type": "boundingbox", "vertexCount": 4, "vertices": [0, 0, 9, 0, 9, 9, 0, 9]}}}},
        {"name": "other", "attachments": {"s": {"a": {"path": "b"}}}}],
    "events": {"e": {"int": 1, "float": 2.5, "string": "t"}},
    "animations": {
        "go": {"bones": {"c": {"rotate": [{"time": 0}, {"time": 1, "angle": 400, "curve": [0.1, 0.9, 0.5, 0.5]}],
                               "translate": [{"time": 0, "x": 1, "curve": "stepped"}, {"time": 2, "y": 3}],
                               "scale": [{"time": 0.5, "x": 2}], "shear": [{"time": 0}]}},
               "slots": {"s": {"attachment": [{"time": 0, "name": "b"}, {"time": 1, "name": None}],
                               "color": [{"time": 0, "color": "00ff00ff"}],
                               "twoColor": [{"time": 0, "light": "ffffffff", "dark": "000000"}]}},
               "drawOrder": [{"time": 0, "offsets": [{"slot": "s", "offset": 2}]}, {"time": 1}],
               "events": [{"time": 0.5, "name": "e"}, {"time": 0.5, "name": "e", "string": "u"}]}},
}

def main(directory):
    os.makedirs(directory, exist_ok=True)
    texts = [(0, a) for a in ATLAS]
    full = json.dumps(FULL)
    texts += [(1, full), (1, full[: len(full) // 2]),
              (1, "[" * 63 + "]" * 63), (1, "[" * 65 + "]" * 65),
              (1, json.dumps({"bones": [{"name": str(i)} for i in range(1100)]})),
              (1, json.dumps({"bones": [{"name": "r"}], "slots": [{"name": "s", "bone": "r"}],
                              "skins": [{"name": "default", "attachments": {"s": {"b": {
                                  "type": "boundingbox", "vertexCount": 70000}}}}]}))]
    for n, (selector, text) in enumerate(texts):
        with open(os.path.join(directory, "seed%03d" % n), "wb") as f:
            f.write(bytes([selector]) + text.encode("utf-8"))

if __name__ == "__main__":
    main(sys.argv[1])
