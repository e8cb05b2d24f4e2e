#!/usr/bin/env python3
"""A plain model of the keyframe searches, for the differential test.

Reads lines from stdin:
  S f l s f l s ...     a store: frame, length, stretch (0/1) per keyframe
  I t e                 the keyframe in force at t (end value e)
  R from to dir inc e   the keyframes crossed moving from `from` to `to`
and prints one answer line per query: the index, or "found first last" /
"none". Every keyframe is checked one by one; nothing is searched by halves.
"""
import math
import sys


def span(keys, i):
    f, l, s = keys[i]
    if not s:
        return l
    return keys[i + 1][0] - f if i + 1 < len(keys) else math.inf


def key_index(keys, t, e):
    for i, (f, _, _) in enumerate(keys):
        if f <= t < f + span(keys, i):
            return i
    if keys:
        last = len(keys) - 1
        if t == e and e == keys[last][0] + span(keys, last):
            return last
    return -1


def crossed(keys, frm, to, direction, inc, e):
    low, high = min(frm, to), max(frm, to)
    if direction > 0:
        upper_inc, lower_inc = inc and high == e, True
    else:
        upper_inc, lower_inc = True, inc and low == 0
    hit = []
    for i, (f, l, _) in enumerate(keys):
        end = f + l
        reaches = end > low or (end == low and lower_inc)
        starts = f < high or (f == high and upper_inc)
        if reaches and starts:
            hit.append(i)
    if not hit:
        return "none"
    a, b = hit[0], hit[-1]
    return "found %d %d" % ((b, a) if frm > to else (a, b))


def main():
    keys = []
    for line in sys.stdin:
        w = line.split()
        if not w:
            continue
        if w[0] == "S":
            v = [float(x) for x in w[1:]]
            keys = [(v[i], v[i + 1], v[i + 2] != 0) for i in range(0, len(v), 3)]
        elif w[0] == "I":
            print(key_index(keys, float(w[1]), float(w[2])))
        elif w[0] == "R":
            print(crossed(keys, float(w[1]), float(w[2]), float(w[3]), w[4] == "1", float(w[5])))


main()
