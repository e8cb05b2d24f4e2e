#!/usr/bin/env python3
"""Seeds of the debugger-request fuzz target: one file per request, byte 0
the format (1: the layer model), then the request {u32 0xBE11C0DE, u32 44,
u32 total length, u32 command, payload}. Breakpoint addresses are offsets
into the game's script (the target adds its address)."""
import os
import struct
import sys

MAGIC = 0xBE11C0DE


def request(command, payload=b"", total=None):
    length = 16 + len(payload) if total is None else total
    return struct.pack("<IIII", MAGIC, 44, length, command) + payload


def breakpoint(offset, on, condition=None):
    entry = struct.pack("<QI", offset, on)
    if condition is not None:
        entry += struct.pack("<I", len(condition)) + condition
    return entry


def string(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data


def expression(code, variables=(), functions=(), strings=(), pushes=()):
    """A compiled expression: the code and its fix-up tables."""
    out = string("w") + struct.pack("<I", len(code)) + code
    out += struct.pack("<I", len(variables))
    for name, refs in variables:
        out += string(name) + struct.pack("<I", len(refs)) + b"".join(struct.pack("<II", s, o) for s, o in refs)
    out += struct.pack("<I", len(functions))
    for name, offsets in functions:
        out += string(name) + struct.pack("<I", len(offsets)) + b"".join(struct.pack("<I", o) for o in offsets)
    out += struct.pack("<I", len(strings)) + b"".join(string(t) for t in strings)
    out += struct.pack("<I", len(pushes)) + b"".join(struct.pack("<I", o) for o in pushes)
    return out


# push.d 3; conv.d.v; ret.v
CONSTANT = expression(bytes.fromhex("000000c00000000000000840000050070000059c"))
# x + string_length("t"): a variable, a call and a string push to fix up
MIXED = expression(bytes.fromhex("fbff05c0000000a0000007c00000000000005607010002d900000000000055 0c0000059c".replace(" ", "")),
                   variables=[("x", [(0, 0)])], functions=[("string_length", [20])], strings=["t"], pushes=[12])
# top: b top (never ends: the run budget stops it)
RUNAWAY = expression(bytes.fromhex("000000b6"))


def main():
    out = sys.argv[1]
    seeds = {
        "probe": (1, request(15)),
        "status": (1, request(1, struct.pack("<Ii", 7, 3))),
        "status_old": (0, request(1, struct.pack("<Ii", 7, 1))),
        "gamedata": (1, request(2)),
        "companion": (1, request(21)),
        "pause": (1, request(3)),
        "run": (1, request(4)),
        "unknown5": (1, request(5)),
        "unknown99": (1, request(99)),
        "step": (1, request(6, struct.pack("<I", 1))),
        "restart": (1, request(14)),
        "quit": (1, request(20)),
        "batch": (1, request(19, struct.pack("<iiIii", 2, 1, 3, 0, 15))),
        "batch19": (1, request(19, struct.pack("<ii", 1, 19))),
        "batch_short": (1, request(19, struct.pack("<ii", 3, 1))),
        "status_short": (1, request(1, struct.pack("<I", 7))),
        "step_short": (1, request(6)),
        "claims_more": (1, request(1, struct.pack("<Ii", 7, 3), total=4096)),
        "breakpoints": (1, request(9, struct.pack("<I", 3) + breakpoint(0, 1, b"") + breakpoint(12, 1, b"")
                                  + breakpoint(2, 1, b""))),
        "breakpoint_condition": (1, request(9, struct.pack("<I", 1) + breakpoint(0, 1, b"\x01\x02\x03\x04"))),
        "breakpoint_off": (1, request(9, struct.pack("<I", 2) + breakpoint(0, 1, b"") + breakpoint(0, 0, b""))),
        "breakpoints_old": (0, request(9, struct.pack("<I", 2) + breakpoint(0, 1) + breakpoint(4, 1))),
        "breakpoint_condition_long": (1, request(9, struct.pack("<I", 1) + struct.pack("<QII", 0, 1, 0x7FFFFFFF))),
        "breakpoints_many": (0, request(9, struct.pack("<I", 300) + b"".join(breakpoint(i * 4, 1)
                                                                              for i in range(300)))),
        "instances": (1, request(7, struct.pack("<IIIi", 3, 100001, 0xFFFFFFFF, -5))),
        "instances_old": (0, request(7, struct.pack("<II", 1, 100001))),
        "instances_short": (1, request(7, struct.pack("<II", 4, 100001))),
        "structs": (1, request(8, struct.pack("<IQQ", 2, 0x1234, 0xFFFFFFFFFFFFFFF0))),
        "structs_short": (1, request(8, struct.pack("<II", 2, 7))),
        "state_running": (1, request(11, struct.pack("<i", 0x7F))),
        "state_all_bits": (0, request(11, struct.pack("<i", -1))),
        "arrays": (1, request(12, struct.pack("<IQiQi", 2, 0x10, 0, 0xDEADBEEF, 7))),
        "arrays_huge_n": (1, request(12, struct.pack("<IQi", 0xFFFFFFFF, 0, 0))),
        "containers": (1, request(13, struct.pack("<IIIiIIiIIi", 3, 0, 0, -1, 5, 0xFFFFFFFF, 4, 1, 3, 70))),
        "containers_kinds": (0, request(13, struct.pack("<I", 7) + b"".join(struct.pack("<IIi", k, 0, 0)
                                                                             for k in range(7)))),
        "buffers": (1, request(16, struct.pack("<iiIiIiI", 3, 0, 5, -1, 0, 0x7FFFFFFF, 0xFFFFFFFF))),
        "buffers_negative_n": (1, request(16, struct.pack("<i", -3))),
        "watches": (1, request(10, struct.pack("<I", 3) + struct.pack("<I", 1) + CONSTANT + struct.pack("<I", 2) + MIXED
                                  + struct.pack("<I", 3) + RUNAWAY)),
        "watch_short": (1, request(10, struct.pack("<II", 1, 1) + MIXED[:30])),
        "watch_fixups_outside": (1, request(10, struct.pack("<I", 1) + struct.pack("<I", 1) +
                                            expression(bytes.fromhex("000000c00000000000000840000050070000059c"),
                                                       variables=[("x", [(0, 400)])], pushes=[2]))),
        "breakpoint_conditions": (1, request(9, struct.pack("<I", 2) + breakpoint(0, 1, CONSTANT)
                                             + breakpoint(12, 1, MIXED))),
        "set_elements": (1, request(19, struct.pack("<i", 3)
                                    + struct.pack("<iIIIII", 17, 0, 0, 0, 0, 0) + struct.pack("<d", 2.5)
                                    + struct.pack("<iIIIII", 17, 5, 7, 3, 4, 1) + string("text")
                                    + struct.pack("<iIIIII", 17, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1) + struct.pack("<I", 99))),
        "textures": (1, request(18, struct.pack("<iIIIIII", 3, 0, 1, 0, 0, 0xFFFFFFFF, 1))),
        "textures_negative_n": (1, request(18, struct.pack("<i", -1))),
        "batch_views": (1, request(19, struct.pack("<IIiIII", 3, 11, 0x49, 7, 1, 100001) + struct.pack("<I", 1))),
    }
    for name, (fmt, data) in seeds.items():
        with open(os.path.join(out, "seed_" + name), "wb") as f:
            f.write(bytes([fmt]) + data)


if __name__ == "__main__":
    main()
