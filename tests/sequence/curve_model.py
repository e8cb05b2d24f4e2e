#!/usr/bin/env python3
"""Reference sampling of animation curve channels, in double precision.

Input: blocks of "cr|bz ITERATIONS N" followed by N lines "x value hix hiy hox hoy".
Output: per block, "S" with the sample count, then one "x value" line per sample.
Catmull-rom: centripetal (alpha 0.5) Barry-Goldman pyramid over values
normalised to [0, 1] by max(range, 1), end points doubled, x kept
non-decreasing and within the span. Bezier: the cubic Bernstein form with
handles relative to their points.
"""
import sys

import numpy as np


def catmull_rom(points, iterations):
    p = np.array(points, dtype=np.float64)[:, :2]
    lo, hi = p[:, 1].min(), p[:, 1].max()
    rng = max(hi - lo, 1.0)
    w = np.column_stack([p[:, 0], (p[:, 1] - lo) / rng])
    w = np.vstack([w[:1], w, w[-1:]])
    out = []

    def knot(t, a, b):
        d2 = float(np.sum((b - a) ** 2))
        if d2 == 0.0:
            d2 = 0.0001
        return t + np.sqrt(d2) ** 0.5

    for k in range(len(p) - 1):
        a, b, c, d = w[k], w[k + 1], w[k + 2], w[k + 3]
        t1 = knot(0.0, a, b)
        t2 = knot(t1, b, c)
        t3 = knot(t2, c, d)
        prev = b[0]
        for j in range(iterations):
            t = t1 + j * (t2 - t1) / iterations
            a1 = (t1 - t) / t1 * a + t / t1 * b
            a2 = (t2 - t) / (t2 - t1) * b + (t - t1) / (t2 - t1) * c
            a3 = (t3 - t) / (t3 - t2) * c + (t - t2) / (t3 - t2) * d
            b1 = (t2 - t) / t2 * a1 + t / t2 * a2
            b2 = (t3 - t) / (t3 - t1) * a2 + (t - t1) / (t3 - t1) * a3
            q = (t2 - t) / (t2 - t1) * b1 + (t - t1) / (t2 - t1) * b2
            x = min(max(q[0], prev), c[0])
            prev = x
            out.append((x, q[1] * rng + lo))
    out.append((p[-1, 0], p[-1, 1]))
    return out


def bezier(points, iterations):
    p = np.array(points, dtype=np.float64)
    out = []
    m = 2 * iterations
    for k in range(len(p) - 1):
        p0 = p[k, :2]
        p1 = p0 + p[k, 4:6]
        p3 = p[k + 1, :2]
        p2 = p3 + p[k + 1, 2:4]
        for j in range(m):
            t = j / m
            u = 1.0 - t
            q = u ** 3 * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t ** 3 * p3
            out.append((q[0], q[1]))
    out.append((p[-1, 0], p[-1, 1]))
    return out


def main():
    lines = [l.split() for l in sys.stdin.read().splitlines() if l.strip()]
    i = 0
    while i < len(lines):
        kind, iterations, n = lines[i][0], int(lines[i][1]), int(lines[i][2])
        points = [[float(v) for v in l] for l in lines[i + 1:i + 1 + n]]
        i += 1 + n
        samples = catmull_rom(points, iterations) if kind == "cr" else bezier(points, iterations)
        print("S", len(samples))
        for x, v in samples:
            print(repr(float(x)), repr(float(v)))


main()
