#!/usr/bin/env python3
"""Reads the instance section of a rollback state (s32 count, then the
instance records) from standard input, written from the
format's tables alone, and prints one line per instance and one per variable:

  instance <n> object=<i> x=<x> y=<y> depth=<d> alarm0=<a> layer=<l>
    <variable id> = <value>

With --fields each instance line is followed by one that names every fixed
field of the record:

  fields flags=<u> sprite=<i> image=<9 floats> blend=<u> mask=<i> depth=<d>
    current=<d> motion=<17 floats> persistent=<i> alarms=<12 ints>
    path=<13 values or none> layer=<i> mouse=<i> last=<f>

(on one line, lists space-separated in brackets).

Values: numbers with %.9g, bools as 'bool <%.9g>', strings in double quotes,
'undefined', 'ref <position>', arrays '[a, b]', structs
'struct#<index>{<id>: <value>, ...}' and a struct or array seen before
'#<index>'."""
import struct
import sys


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        size = struct.calcsize("<" + fmt)
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += size
        return values if len(values) > 1 else values[0]

    def text(self):
        end = self.data.index(b"\0", self.at)
        t = self.data[self.at:end].decode("utf-8")
        self.at = end + 1
        return t


def num(v):
    return "%.9g" % v


def value(r, depth):
    kind = r.take("I")
    k = kind & 0xFFFFFF
    if k == 0:
        return num(r.take("d"))
    if k == 13:
        return "bool " + num(r.take("d"))
    if k == 1:
        return '"' + r.text() + '"'
    if k in (5, 12):
        return "undefined" if k == 5 else "null"
    if k == 7:
        return str(r.take("i"))
    if k in (3, 10):
        return str(r.take("Q"))
    if k == 15:
        return "ref " + str(r.take("i"))
    if k == 2:
        tag = r.take("B")
        if tag == 1:
            return "#" + str(r.take("i"))
        index = r.take("i")
        items = [value(r, depth + 1) for _ in range(r.take("i"))]
        return "[" + ", ".join(items) + "]"
    if k == 6:
        if r.take("i"):
            return "none"
        okind = r.take("i")
        if okind == 1:
            iid, obj = r.take("ii")
            return "instance %d of %d" % (iid, obj)
        tag = r.take("B")
        if tag == 1:
            return "#" + str(r.take("i"))
        index = r.take("i")
        assert okind == 0, "only structs in this dump"
        r.take("i")  # the constructor's function index
        return "struct#%d{%s}" % (index, variables(r, depth, inline=True))
    raise ValueError("kind %d at byte %d" % (kind, r.at))


def variables(r, depth, inline=False):
    out = []
    for _ in range(r.take("i")):
        vid = r.take("i")
        out.append((vid, value(r, depth + 1)))
    if inline:
        return ", ".join("%d: %s" % p for p in out)
    return "".join("  %d = %s\n" % p for p in out)


def listed(values):
    return "[" + " ".join(num(v) if isinstance(v, float) else str(v) for v in values) + "]"


def main():
    fields = "--fields" in sys.argv[1:]
    r = Reader(sys.stdin.buffer.read())
    out = []
    for n in range(r.take("i")):
        flags, obj, sprite = r.take("Iii")
        image = r.take("9f")
        blend, mask = r.take("Ii")
        depth, current = r.take("ff")
        motion = r.take("17f")
        persistent = r.take("i")
        alarms = r.take("12i")
        path = r.take("ifffffiffifff") if r.take("i") else None
        layer, mouse, last = r.take("ihf")
        out.append("instance %d object=%d x=%s y=%s depth=%s alarm0=%d layer=%d\n"
                   % (n, obj, num(motion[0]), num(motion[1]), num(depth), alarms[0], layer))
        if fields:
            out.append("  fields flags=%d sprite=%d image=%s blend=%d mask=%d depth=%s current=%s motion=%s"
                       " persistent=%d alarms=%s path=%s layer=%d mouse=%d last=%s\n"
                       % (flags, sprite, listed(image), blend, mask, num(depth), num(current), listed(motion),
                          persistent, listed(alarms), listed(path) if path else "none", layer, mouse, num(last)))
        out.append(variables(r, 0))
    assert r.at == len(r.data), "bytes left after the records: %d of %d read" % (r.at, len(r.data))
    sys.stdout.write("".join(out))


main()
