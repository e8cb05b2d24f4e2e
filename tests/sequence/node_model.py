#!/usr/bin/env python3
"""Reference node matrices and instance placements, in double precision.

Input lines:
  "M ox oy sx sy rot px py": a node's values; output the 16 elements of
  T(-ox, -oy) x S(sx, sy) x Rz(rot) x T(px, py) (row vectors, translation in
  the last row, Rz with -sin above the diagonal).
  "D w0 .. w15 rot": a world matrix and the node's rotation; output x, y, x
  scale, y scale and angle of the instance it places: the angle from the
  first row, the scales the lengths of the first two rows, and a negative
  determinant mirrored by x (angle turned by 180) when the angle is more
  than 0.0001 away from the node's rotation, else by y.
"""
import sys

import numpy as np


def translation(x, y):
    m = np.identity(4)
    m[3, 0], m[3, 1] = x, y
    return m


def node(ox, oy, sx, sy, rot, px, py):
    s = np.diag([sx, sy, 1.0, 1.0])
    a = np.radians(rot)
    r = np.identity(4)
    r[0, 0], r[0, 1], r[1, 0], r[1, 1] = np.cos(a), -np.sin(a), np.sin(a), np.cos(a)
    return translation(-ox, -oy) @ s @ r @ translation(px, py)


def place(w, rot):
    angle = np.degrees(np.arctan2(w[0, 1], w[0, 0])) * -1.0
    sx = np.hypot(w[0, 0], w[0, 1])
    sy = np.hypot(w[1, 0], w[1, 1])
    if np.linalg.det(w[:2, :2]) < 0:
        if abs(angle - rot) > 0.0001:
            sx, angle = -sx, angle - 180.0
        else:
            sy = -sy
    return [w[3, 0], w[3, 1], sx, sy, angle]


for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    v = [float(x) for x in f[1:]]
    if f[0] == "M":
        out = node(*v).flatten()
    else:
        out = place(np.array(v[:16]).reshape(4, 4), v[16])
    print(" ".join(repr(float(x)) for x in out))
