#!/usr/bin/env python3
"""The editor's side of the debugger protocol, for the debugger tests.

It starts the runner (the shell command given), connects to its debugger
port on 127.0.0.1, plays one scenario and prints what it saw as lines
"NAME VALUE", then ends the runner and itself; everything ends by itself
within --limit seconds.

Requests are {u32 0xBE11C0DE, u32 44, u32 total length, u32 command,
payload}; replies {u32 0xBE11C0DE, u32 total length, u32 command, payload},
all little-endian. The login is the framed handshake: the runner greets, the
client answers {u64 answer, u32 16, u32 reserved}, the runner confirms
{u64 confirmation, u32 12}. The handshake's constants come from the command
line (the test reads them from the runner's own header).
"""
import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import time

MAGIC = 0xBE11C0DE


def say(name, value):
    print("%s %s" % (name, value), flush=True)


class Runner:
    def __init__(self, command, log):
        self.log = log
        self.proc = subprocess.Popen(command, shell=True, start_new_session=True,
                                     stdout=open(log, "wb"), stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, text, deadline):
        while time.time() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.05)
        return False

    def end(self, grace=0.0):
        deadline = time.time() + grace
        while grace > 0 and time.time() < deadline and self.proc.poll() is None:
            time.sleep(0.05)
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class Client:
    def __init__(self, args, port, deadline, reserved=0):
        self.args = args
        self.deadline = deadline
        self.sock = None
        while time.time() < deadline:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        if self.sock is None:
            raise RuntimeError("no connection on port %d" % port)
        greeting = self.exact(len(args.greeting) + 1)
        if greeting != args.greeting.encode() + b"\0":
            raise RuntimeError("bad greeting %r" % greeting)
        self.sock.sendall(struct.pack("<QII", args.answer, 16, reserved))
        confirm = self.exact(12)
        self.logged_in = confirm is not None and struct.unpack("<QI", confirm) == (args.confirm, 12)

    def exact(self, n, timeout=None):
        data = b""
        end = self.deadline if timeout is None else min(self.deadline, time.time() + timeout)
        while len(data) < n:
            self.sock.settimeout(max(0.01, end - time.time()))
            try:
                chunk = self.sock.recv(n - len(data))
            except (socket.timeout, OSError):
                return None
            if not chunk:
                return None
            data += chunk
        return data

    def send(self, command, payload=b"", second=44):
        self.sock.sendall(struct.pack("<IIII", MAGIC, second, 16 + len(payload), command) + payload)

    def reply(self, timeout=None):
        head = self.exact(8, timeout)
        if head is None:
            return None
        magic, length = struct.unpack("<II", head)
        if magic != MAGIC or length < 8:
            raise RuntimeError("bad reply header %x %d" % (magic, length))
        return head + (self.exact(length - 8) or b"")

    def close(self):
        self.sock.close()


class Cursor:
    def __init__(self, data, at=0):
        self.data = data
        self.at = at

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def string(self):
        n = self.take("I")
        text = self.data[self.at:self.at + n - 1].decode("utf-8", "replace")
        self.at += n
        return text


def read_status(c):
    """One layered status record; a dictionary of what it holds."""
    s = {"paused": c.take("I"), "echo": c.take("I")}
    k = c.take("I")
    s["samples"] = [c.take("f") for _ in range(k)]
    s["fps"] = c.take("i")
    s["used"] = c.take("I")
    s["free"] = c.take("Q")
    s["messages"] = []
    for _ in range(c.take("H")):
        kind = c.take("H")
        s["messages"].append((kind, c.string()))
    s["output"] = c.string()
    frames = c.take("i")
    s["frames"] = frames
    s["nodes"] = []
    if frames != 0:
        c.take("fff")
        n = c.take("i")
        if n > 1:
            for _ in range(n):
                s["nodes"].append(c.take("IIIii"))
        if c.take("I") == 1:
            raise RuntimeError("frame samples in the layered format")
    return s


def read_older_status(c):
    """One older-format status record: an average frame rate and no messages."""
    s = {"paused": c.take("I"), "echo": c.take("I"), "fps": c.take("I")}
    s["used"] = c.take("I")
    s["free"] = c.take("Q")
    s["output"] = c.string()
    s["frames"] = c.take("i")
    if s["frames"] != 0:
        raise RuntimeError("profile frames with the profiler off")
    return s


def status(client, flags=0, echo=7):
    client.send(1, struct.pack("<Ii", echo, flags))
    r = client.reply()
    magic, length, command = struct.unpack_from("<III", r)
    return read_status(Cursor(r, 12))


def game_data_scripts(client):
    """Command 2: the code entries and the scripts with their bytecode spans."""
    g = game_data(client)
    say("gamedata_version", "%x %d %d %x" % g["head"])
    return g["codes"], {name: None if s is None else s[1:] for name, s in g["scripts"].items()}


def game_data(client):
    """Command 2 decoded whole: a dictionary of its sections."""
    client.send(2)
    r = client.reply()
    c = Cursor(r, 12)
    g = {"head": c.take("IIII"), "codes": {}, "objects": [], "scripts": {}, "rooms": [], "timelines": []}
    for _ in range(c.take("I")):
        index = c.take("I")
        g["codes"][c.string()] = index
    assert c.take("I") == 0x4F424A5F
    for _ in range(c.take("I")):
        o = {"head": c.take("IIIiii"), "name": c.string(), "events": []}
        for _ in range(15):
            events = []
            for _ in range(c.take("I")):
                subtype, code, address = c.take("IiQ")
                events.append((subtype, code, address, c.string()))
            o["events"].append(events)
        g["objects"].append(o)
    assert c.take("I") == 0x53435254
    for _ in range(c.take("I")):
        index = c.take("I")
        if index == 0xFFFFFFFF:
            g["scripts"][c.string()] = None
            continue
        start, end = c.take("QQ")
        g["scripts"][c.string()] = (index, start, end)
    assert c.take("I") == 0x46554E43
    g["builtins"] = [c.string() for _ in range(c.take("I"))]
    g["names"] = {}
    for _ in range(c.take("i")):
        i = c.take("i")
        g["names"][c.string()] = i
    assert c.take("I") == 0x43434F44
    for _ in range(c.take("I")):
        room = {"name": c.string()}
        code = c.take("I")
        room["code"] = None if code == 0xFFFFFFFF else (code, c.take("Q"))
        room["instances"] = []
        for _ in range(c.take("I")):
            code, address = c.take("IQ")
            name = c.string()
            room["instances"].append((code, address, name, c.take("I")))
        g["rooms"].append(room)
    assert c.take("I") == 0x544D4C4E
    for _ in range(c.take("I")):
        name = c.string()
        g["timelines"].append((name, [c.take("IiQ") for _ in range(c.take("I"))]))
    g["rest"] = len(r) - c.at
    return g


def value(c):
    """One value record: (kind word, payload)."""
    kind = c.take("I")
    k = kind & 0x0FFFFFFF
    if k in (0, 13):
        return kind, c.take("d")
    if k == 1:
        return kind, c.string()
    if k in (2, 3, 10, 15):
        return kind, c.take("Q")
    if k == 6:
        return kind, c.take("Qi")
    if k == 7:
        return kind, c.take("i")
    return kind, None


def self_other(c):
    ident = c.take("I")
    return ident if ident != 0xFFFFFFFF else value(c)


def locals_list(c):
    return [(c.take("i"), value(c)) for _ in range(c.take("I"))]


def instance_vars(c):
    out = []
    for _ in range(c.take("I")):
        ident = c.take("i")
        name = c.string() if ident == -1 else None
        out.append((ident, name, value(c)))
    return out


def instance_record(c, layered=True):
    r = {"id": c.take("I"), "object": c.take("I")}
    r["floats"] = c.take("fffffffffff")
    r["sprite"] = c.take("I")
    c.take("ffIfIfff")
    r["alarms"] = c.take("I" * 12)
    r["path"] = (c.take("I"), c.take("ffIfff"))
    c.take("ffIfIiI")
    c.take("ffff")
    r["sprite_dims"] = c.take("ffff")
    r["physics"] = c.take("I" * 18)
    r["timeline"] = (c.take("I"), c.take("I"), c.take("f"), c.take("f"), c.take("I"))
    if layered:
        r["layer"] = c.take("f")
    r["sequence"] = value(c)
    r["vars"] = instance_vars(c)
    return r


def globals_list(c):
    return [(c.take("i"), value(c)) for _ in range(c.take("I"))]


def running_view(c):
    v = {"globals": globals_list(c), "counts": c.take("IIIIII")}
    v["instances"] = [c.take("II") for _ in range(c.take("I"))]
    return v


def call_stack(c):
    n = c.take("I")
    if n == 0xFFFFFFFF:
        return None
    args = [value(c) for _ in range(n)]
    records = []
    for _ in range(c.take("I")):
        address, offset = c.take("QI")
        s, o = self_other(c), self_other(c)
        record_args = [value(c) for _ in range(c.take("I"))]
        records.append((address, offset, s, o, record_args, locals_list(c)))
    return args, records


def paused_view(c, flags):
    v = {"address": c.take("Q")}
    if v["address"] != 0xFFFFFFFFFFFFFFFF:
        v["offset"] = c.take("I")
        v["self"], v["other"] = self_other(c), self_other(c)
        v["locals"] = locals_list(c)
        v["instance"] = instance_record(c) if c.take("I") == 1 else None
        v["stack"] = call_stack(c)
    v["globals"] = globals_list(c)
    v["output"] = c.string()
    v["counts"] = c.take("IIIIII")
    v["instances"] = [c.take("II") for _ in range(c.take("I"))]
    if flags & 2:
        v["render"] = (c.take("I"), c.take("I" * 35), c.take("I"), c.take("I"))
    v["zero"] = c.take("I")
    textures, surfaces = c.take("II")
    v["resources"] = (textures, surfaces)
    v["textures"] = [c.take("i") for _ in range(textures)]
    v["surfaces"] = [c.take("ii") for _ in range(surfaces)]
    v["error"] = c.string()
    return v


def state(client, flags):
    client.send(11, struct.pack("<i", flags))
    r = client.reply()
    c = Cursor(r, 12)
    if c.take("I") == 0:
        v = running_view(c)
        v["paused"] = 0
    else:
        c.take("IQ")
        v = paused_view(c, flags)
        v["paused"] = 1
    v["rest"] = len(r) - c.at
    return v


def breakpoints(client, entries):
    payload = struct.pack("<I", len(entries))
    for address, on, condition in entries:
        payload += struct.pack("<QII", address, on, len(condition)) + condition
    client.send(9, payload)


# ---- scenarios -------------------------------------------------------------------------------


def scenario_protocol(args, runner, deadline):
    c = Client(args, args.port, deadline)
    say("login", int(c.logged_in))
    c.send(15)
    say("probe", c.reply().hex())
    c.send(5)
    c.send(15, second=45)  # no debugger request: nothing comes back
    time.sleep(0.3)  # (sent alone: the stream reader takes unknown bytes as one packet)
    c.send(19, struct.pack("<iiIii", 2, 1, 3, 0, 15))
    r = c.reply()
    cur = Cursor(r, 0)
    magic, length, command, n, first = cur.take("IIIII")
    s = read_status(cur)
    say("batch", "%d %d %d %d echo=%d then=%d,%x end=%d" % (length == len(r), command, n, first, s["echo"],
                                                             cur.take("I"), cur.take("I"), cur.at == len(r)))
    c.send(19, struct.pack("<ii", 1, 19))
    say("batch19", c.reply().hex())
    # A status request too short for its payload is dropped whole.
    c.sock.sendall(struct.pack("<IIII", MAGIC, 44, 20, 1) + struct.pack("<I", 3))
    c.send(15)
    say("after_short", c.reply().hex())
    # Paused, two statuses in a row: the second has no new samples.
    c.send(3)
    time.sleep(0.3)
    first = status(c)
    second = status(c)
    say("paused", "%d %d" % (first["paused"], second["paused"]))
    say("second_samples", len(second["samples"]))
    c.send(4)
    time.sleep(0.5)
    running = status(c)
    say("running", "%d samples>0=%d" % (running["paused"], int(len(running["samples"]) > 0)))
    # Without pacing the 30-frame game runs far faster; with it again not.
    status(c, flags=3)
    time.sleep(1.6)
    fast = status(c, flags=1)
    time.sleep(2.2)
    slow = status(c, flags=1)
    say("pacing", "fast=%d slow=%d" % (int(fast["fps"] > 60), int(slow["fps"] <= 40)))
    say("profiler", "frames=%d step=%d" % (int(slow["frames"] > 0),
                                           int(any(n[0] == 600021 for n in slow["nodes"]))))
    status(c, flags=0)
    c.send(20)
    time.sleep(0.3)
    c.close()
    say("killed", int(runner.wait_for("Killing debug server\n", deadline)))


def scenario_ping(args, runner, deadline):
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", args.ping_port))
    times = []
    while len(times) < 3 and time.time() < deadline:
        udp.settimeout(max(0.01, deadline - time.time()))
        try:
            data, _ = udp.recvfrom(64)
        except socket.timeout:
            break
        times.append(time.time())
        if len(times) == 1:
            say("ping", data.hex())
    gaps = [b - a for a, b in zip(times, times[1:])]
    say("ping_gaps", int(len(gaps) == 2 and all(0.45 < g < 2.5 for g in gaps)))
    c = Client(args, args.port, deadline)
    say("login", int(c.logged_in))
    # The ping stops once logged in (one may already be on its way).
    udp.settimeout(0.3)
    try:
        while True:
            udp.recvfrom(64)
    except socket.timeout:
        pass
    udp.settimeout(1.2)
    try:
        udp.recvfrom(64)
        say("ping_after_login", 1)
    except socket.timeout:
        say("ping_after_login", 0)
    before = "Entering main loop." in runner.output()
    breakpoints(c, [])
    after = runner.wait_for("Entering main loop.", deadline)
    say("started", "before=%d after=%d" % (int(before), int(after)))
    c.close()


def scenario_token(args, runner, deadline):
    wrong = Client(args, args.port, deadline, reserved=args.token ^ 1)
    say("wrong_login", int(wrong.logged_in))
    wrong.close()
    editor = Client(args, args.port, deadline, reserved=0)
    say("zero_login", int(editor.logged_in))
    editor.close()
    right = Client(args, args.port, deadline, reserved=args.token)
    say("right_login", int(right.logged_in))
    right.send(15)
    say("probe", right.reply().hex())
    right.close()
    time.sleep(0.3)
    third = Client(args, args.port, deadline, reserved=12345)
    say("third_login", int(third.logged_in))
    third.close()
    runner.wait_for("Too many failed logins", deadline)
    time.sleep(0.3)
    try:
        socket.create_connection(("127.0.0.1", args.port), timeout=1).close()
        say("port_closed", 0)
    except OSError:
        say("port_closed", 1)


def scenario_listen(args, runner, deadline):
    """Where the server listens: the kernel's table of listening sockets."""
    runner.wait_for("[DbgServer]", deadline)
    time.sleep(0.2)
    found = []
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            address, port = local.split(":")
            if int(port, 16) == args.port and state == "0A":
                found.append(address)
    say("listening", ",".join(found))
    c = Client(args, args.port, deadline, reserved=0)
    say("login", int(c.logged_in))
    c.close()


def scenario_breakpoint(args, runner, deadline):
    c = Client(args, args.port, deadline)
    codes, scripts = game_data_scripts(c)
    start, end = scripts["tick"]
    say("script_span", end - start)
    breakpoints(c, [(start + 2, 1, b"")])  # inside an instruction: refused
    time.sleep(0.4)
    say("refused_inside", status(c)["paused"])
    breakpoints(c, [(start, 1, b"")])
    time.sleep(0.5)
    s = status(c)
    say("hit", s["paused"])
    c.send(4)
    time.sleep(0.2)
    s = status(c)
    say("hit_again", s["paused"])
    # A restart lifts the breakpoints and arms them again after the room
    # change: the game pauses at the same place again.
    c.send(14)
    time.sleep(0.1)
    paused = 0
    while time.time() < deadline - 5 and not paused:
        paused = status(c)["paused"]
        time.sleep(0.1)
    say("restart_rearmed", paused)
    # Disconnecting while paused frees the breakpoints and resumes.
    c.close()
    time.sleep(0.5)
    c = Client(args, args.port, deadline)
    time.sleep(0.5)
    s = status(c)
    say("after_reconnect", "%d samples>0=%d" % (s["paused"], int(len(s["samples"]) > 0)))
    c.close()


def scenario_gamedata(args, runner, deadline):
    c = Client(args, args.port, deadline)
    g = game_data(c)
    say("gd_rest", g["rest"])
    code_names = {index: name for name, index in g["codes"].items()}
    for o in g["objects"]:
        counts = ",".join(str(len(e)) for e in o["events"])
        say("gd_object_" + o["name"], "%d %s" % (o["head"][0], counts))
        for t, events in enumerate(o["events"]):
            for subtype, code, address, name in events:
                say("gd_event_%s_%d" % (o["name"], t), "%d %s addr>0=%d" % (subtype, name, int(address > 0)))
    for name, script in g["scripts"].items():
        say("gd_script_" + name, "none" if script is None else "code=%d span>0=%d" % (script[0], int(script[2] > script[1])))
    ids = sorted(g["names"].values())
    say("gd_names", "dense=%d" % int(ids == list(range(100000, 100000 + len(ids)))))
    say("gd_builtins>0", int(len(g["builtins"]) > 0))
    for room in g["rooms"]:
        say("gd_room_" + room["name"], "code=%s %s" % (
            "none" if room["code"] is None else "%s,addr>0=%d" % (code_names.get(room["code"][0]),
                                                                    int(room["code"][1] > 0)),
            " ".join("%s:%s:%d:addr>0=%d" % (code_names.get(code), name, ident, int(address > 0))
                     for code, address, name, ident in room["instances"])))
    for name, moments in g["timelines"]:
        say("gd_timeline_" + name, " ".join("%d:%s:addr>0=%d" % (t, code_names.get(code), int(a > 0))
                                            for t, code, a in moments))
    c.send(21)
    r = c.reply()
    say("vxdebug", r.hex() if len(r) <= 16 else "len=%d magic=%s" % (len(r), r[8:12].hex()))
    c.close()


def scenario_views(args, runner, deadline):
    c = Client(args, args.port, deadline)
    codes, scripts = game_data_scripts(c)
    time.sleep(0.5)
    v = state(c, 1 | 8)
    say("run_rest", "%d %d" % (v["paused"], v["rest"]))
    say("run_globals", " ".join("%d:%x:%s" % (i, k, val) for i, (k, val) in v["globals"]))
    say("run_instances", " ".join("%d:%d" % pair for pair in v["instances"]))
    say("run_counts", " ".join(str(n) for n in v["counts"]))
    say("run_off", len(state(c, 0)["instances"]))
    ids = [pair[0] for pair in v["instances"]] + [7, 0xFFFFFFFF]
    c.send(7, struct.pack("<I", len(ids)) + b"".join(struct.pack("<I", i) for i in ids))
    r = c.reply()
    cur = Cursor(r, 12)
    found = []
    for _ in range(cur.take("I")):
        ident, ok = cur.take("II")
        if ok:
            rec = instance_record(cur)
            say("inst_path", "%x %s" % (rec["path"][0], rec["path"][1]))
            say("inst_timeline", "%x %d %g %g %d" % rec["timeline"])
            say("inst_physics", sum(1 for w in rec["physics"] if w == 0))
            say("inst_layer>=0", int(rec["layer"] >= 0))
            say("inst_vars", " ".join("%d:%s:%x:%s" % (i, n, k, val) for i, n, (k, val) in rec["vars"]))
            say("inst_head", "%d %d %g %g" % (rec["id"], rec["object"], rec["floats"][0], rec["floats"][1]))
        found.append("%d:%d" % (ident if ident != 0xFFFFFFFF else -1, ok))
    say("inst_found", " ".join(found) + " rest=%d" % (len(r) - cur.at))
    # Unknown struct and array pointers: found 0 and length 0.
    c.send(8, struct.pack("<IQ", 1, 0x1234))
    say("struct_unknown", Cursor(c.reply(), 12).take("IQI"))
    c.send(12, struct.pack("<IQi", 1, 0x1234, 0))
    say("array_unknown", Cursor(c.reply(), 12).take("IQIII"))
    # Paused between steps: the eight bytes 0xFF.
    c.send(3)
    time.sleep(0.3)
    v = state(c, 0x7F & ~6)
    say("between", "%d %x rest=%d" % (v["paused"], v["address"], v["rest"]))
    c.send(4)
    # At a breakpoint in tick, called from the step event of 100001.
    start, end = scripts["tick"]
    breakpoints(c, [(start, 1, b"")])
    time.sleep(0.6)
    v = state(c, 0x7F & ~6)
    say("bp_view", "%d at_start=%d offset=%d self=%s rest=%d" % (
        v["paused"], int(v.get("address") == start), v.get("offset", -1), v.get("self"), v["rest"]))
    stack = v.get("stack")
    if stack is not None:
        say("bp_stack", "args=%d records=%d caller_self=%s" % (
            len(stack[0]), len(stack[1]), stack[1][0][2] if stack[1] else None))
    say("bp_instance", v["instance"]["id"] if v.get("instance") else None)
    c.close()


def container_item(c):
    kind, handle, start = c.take("III")
    head = "%d/%d/%d" % (kind, handle, start)
    if kind > 5:
        return head + ":"
    first = c.take("I")
    if first == 0xFFFFFFFF:
        return head + ":none"
    if kind == 5:
        width, height, columns = first, c.take("I"), c.take("I")
        cells = [value(c)[1] for _ in range(columns * height)]
        return head + ":%dx%d cols=%d %s" % (width, height, columns, ",".join("%g" % x for x in cells[:3]))
    size, n = first, c.take("i")
    items = []
    for _ in range(max(n, 0)):
        if kind == 1:
            items.append("%g=%g" % (value(c)[1], value(c)[1]))
        elif kind == 4:
            items.append("%g@%g" % (value(c)[1], c.take("d")))
        else:
            items.append("%g" % value(c)[1])
    shown = items if len(items) <= 4 else items[:2] + ["..."] + items[-1:]
    return head + ":%d %d %s" % (size, n, ",".join(shown))


def scenario_containers(args, runner, deadline):
    c = Client(args, args.port, deadline)
    time.sleep(0.5)
    asks = [(0, 0, -1), (0, 0, 10), (0, 0, 70), (0, 1, -1), (2, 0, 0), (3, 0, 0), (3, 0, 1), (4, 0, 0),
            (1, 0, -1), (1, 0, 1), (5, 0, -1), (5, 1, -1), (5, 1, 4), (5, 1, 40), (0, 0xFFFFFFFF, 0), (9, 0, 0)]
    c.send(13, struct.pack("<I", len(asks)) + b"".join(struct.pack("<IIi", *a) for a in asks))
    r = c.reply()
    cur = Cursor(r, 12)
    n = cur.take("I")
    for i in range(n):
        say("ds_%d" % i, container_item(cur))
    say("ds_rest", len(r) - cur.at)
    # Buffers: the handles the game keeps in globals b and e.
    g = game_data(c)
    values = dict(state(c, 8)["globals"])
    handles = [int(values[g["names"][name] - 100000][1]) for name in ("b", "e")] + [999]
    c.send(16, struct.pack("<i", len(handles)) + b"".join(struct.pack("<iI", h, 5) for h in handles))
    r = c.reply()
    cur = Cursor(r, 12)
    for i in range(cur.take("I")):
        handle, size = cur.take("iI")
        if size == 0xFFFFFFFF:
            say("buffer_%d" % i, "none")
            continue
        kind, alignment, position, offset, length = cur.take("IIIII")
        data = r[cur.at:cur.at + length]
        cur.at += length
        say("buffer_%d" % i, "%d %d %d %d %d %d %s" % (size, kind, alignment, position, offset, length, data[:2].hex()))
    say("buffer_rest", len(r) - cur.at)
    c.close()


def scenario_error(args, runner, deadline):
    c = Client(args, args.port, deadline)
    paused = 0
    while time.time() < deadline - 5 and not paused:
        paused = status(c)["paused"]
        time.sleep(0.2)
    say("error_pause", paused)
    # The error text comes with the first paused view only.
    first, second = state(c, 0), state(c, 0)
    say("error_text", "%d first=%s second=%r" % (int("nope" in first["error"]), first["paused"], second["error"]))
    c.close()


def watches(client, entries):
    """Command 10: {id: value record} of each (id, compiled expression)."""
    payload = struct.pack("<I", len(entries)) + b"".join(struct.pack("<I", i) + e for i, e in entries)
    client.send(10, payload)
    c = Cursor(client.reply(), 12)
    out = {}
    for _ in range(c.take("I")):
        ident = c.take("I")
        out[ident] = value(c)
    return out


def show(v):
    kind, payload = v
    return "%d:%s" % (kind & 0x0FFFFFF, payload)


def scenario_watch(args, runner, deadline):
    blobs = args.blob
    c = Client(args, args.port, deadline)
    codes, scripts = game_data_scripts(c)
    start, end = scripts["tick"]
    here = start + args.offset["here"]
    # No code runs between frames: the scratch instance is self.
    w = watches(c, [(1, blobs["const"]), (2, blobs["div"])])
    say("watch_running", "%s %s" % (show(w[1]), show(w[2])))
    # A false condition never stops; the same address again keeps it.
    breakpoints(c, [(here, 1, blobs["cond_false"])])
    time.sleep(0.4)
    say("cond_false", status(c)["paused"])
    breakpoints(c, [(here, 1, blobs["cond_true"])])
    time.sleep(0.4)
    say("cond_kept", status(c)["paused"])
    breakpoints(c, [(here, 0, b""), (here, 1, blobs["cond_true"])])
    time.sleep(0.4)
    say("cond_true", status(c)["paused"])
    ids = ["local", "div", "text", "call", "runaway", "refused"]
    w = watches(c, [(i, blobs[name]) for i, name in enumerate(ids)])
    for i, name in enumerate(ids):
        say("watch_" + name, show(w[i]))
    # The game goes on after a runaway watch.
    breakpoints(c, [(here, 0, b"")])
    c.send(4)
    time.sleep(0.4)
    s = status(c)
    say("resumed", "%d samples>0=%d" % (s["paused"], int(len(s["samples"]) > 0)))
    # A condition that fails stops, as a failed evaluation does.
    breakpoints(c, [(here, 1, blobs["div"])])
    time.sleep(0.4)
    say("cond_failed", status(c)["paused"])
    breakpoints(c, [(here, 0, b"")])
    c.send(4)
    # 255 breakpoints in code that never runs fill the table: a 256th at
    # the running script's start is ignored until a slot is freed.
    cold_start, cold_end = scripts["cold"]
    breakpoints(c, [(cold_start + 8 * i, 1, b"") for i in range(255)] + [(start, 1, b"")])
    time.sleep(0.4)
    say("bp256", status(c)["paused"])
    breakpoints(c, [(cold_start, 0, b""), (start, 1, b"")])
    time.sleep(0.4)
    say("bp255", status(c)["paused"])
    c.close()


def global_values(client):
    """The globals by name: {name: (kind, payload)}."""
    g = game_data(client)
    values = dict(state(client, 8)["globals"])
    return {name: values[i - 100000] for name, i in g["names"].items() if i - 100000 in values}


def set_element(client, kind, handle, a, b, new):
    if isinstance(new, str):
        text = new.encode() + b"\0"
        payload = struct.pack("<IIIIII", kind, handle, a, b, 1, len(text)) + text
    else:
        payload = struct.pack("<IIIIId", kind, handle, a, b, 0, new)
    client.send(17, payload)
    return Cursor(client.reply(), 12).take("I")


def page(client, kind, handle):
    """Every item of a small container (start -1) as shown values."""
    client.send(13, struct.pack("<IIIi", 1, kind, handle, -1))
    c = Cursor(client.reply(), 12)
    c.take("IIII")
    first = c.take("I")
    if kind == 5:
        height, columns = c.take("II")
        return [show(value(c)) for _ in range(columns * height)]
    items = []
    for _ in range(c.take("i")):
        items.append(show(value(c)) + ("=" + show(value(c)) if kind == 1 else ""))
        if kind == 4:
            c.take("d")
    return items


def scenario_edits(args, runner, deadline):
    c = Client(args, args.port, deadline)
    time.sleep(0.4)
    edits = [("list", (0, 0, 0, 0, "txt")), ("map", (1, 0, 0, 0, 99.0)), ("stack", (2, 0, 0, 0, 7.0)),
             ("queue3", (3, 0, 3, 0, 1.0)), ("queue", (3, 0, 1, 0, 8.0)), ("priority", (4, 0, 1, 0, "p")),
             ("grid", (5, 0, 1, 2, 4.5)), ("grid_out", (5, 0, 3, 0, 1.0)), ("bad", (0, 0xFFFFFFFF, 0, 0, 1.0))]
    say("edit", " ".join("%s=%d" % (name, set_element(c, *e)) for name, e in edits))
    # The game collects every frame: the array in the list lives on.
    time.sleep(0.5)
    for kind, name in enumerate(["list", "map", "stack", "queue", "priority", "grid"]):
        say("page_" + name, ",".join(page(c, kind, 0)))
    array = [x for x in page(c, 0, 0) if x.startswith("2:")]
    address = int(array[0][2:]) if array else 0
    c.send(12, struct.pack("<IQi", 1, address, 0))
    r = Cursor(c.reply(), 12)
    r.take("IQ")
    n = r.take("I")
    r.take("II")
    say("array_after_gc", ",".join(show(value(r)) for _ in range(n)))
    # A weak reference's member "ref" is a property: its current value.
    g = global_values(c)
    target, ref = g["st"][1][0], g["w"][1][0]
    c.send(8, struct.pack("<IQQ", 2, ref, target))
    cur = Cursor(c.reply(), 12)
    members = []
    for _ in range(cur.take("I")):
        cur.take("QI")
        for _ in range(cur.take("I")):
            name = cur.string()
            kind, payload = value(cur)
            members.append("%s=%s" % (name, "target" if kind & 0xFFFFFF == 6 and payload[0] == target
                                      else show((kind, payload))))
    say("members", " ".join(members))
    c.close()


def scenario_graphics(args, runner, deadline):
    c = Client(args, args.port, deadline)
    time.sleep(0.6)
    g = global_values(c)
    surface = int(g["surf"][1])
    c.send(3)
    time.sleep(0.3)
    v = state(c, 2 | 4)
    marker, words, colour, alpha = v["render"]
    say("render", "%d words=%d rgb=%06x alpha=%d top=%d" % (marker, len(words), colour & 0xFFFFFF, alpha,
                                                           colour >> 24))
    pairs = dict(v["surfaces"])
    texture = pairs.get(surface, -1)
    say("resources", "surface_listed=%d texture_listed=%d" % (int(surface in pairs),
                                                              int(texture in v["textures"])))
    c.send(18, struct.pack("<iIIII", 2, surface, 0, 0x7FFFFFF0, 1))
    r = c.reply()
    cur = Cursor(r, 12)
    n = cur.take("i")
    tex, surf = cur.take("ii")
    width, height, size = cur.take("III")
    pixels = r[cur.at:cur.at + size]
    cur.at += size
    rows = []
    for y in range(height):
        row = ""
        for x in range(width):
            p = pixels[(y * width + x) * 4:(y * width + x) * 4 + 4]
            row += {b"\xff\x00\x00\xff": "R", b"\x00\x00\x00\xff": "K"}.get(bytes(p), "?")
        rows.append(row)
    say("surface", "%d %d=%d %d %dx%d %s" % (n, tex, texture, surf, width, height, "/".join(rows)))
    say("no_texture", "%d rest=%d" % (cur.take("i"), len(r) - cur.at))
    # The physics words of the body's instance.
    c.send(7, struct.pack("<II", 1, 100001))
    cur = Cursor(c.reply(), 12)
    cur.take("III")
    rec = instance_record(cur)
    w = rec["physics"]
    f = [struct.unpack("<f", struct.pack("<I", x))[0] for x in w]
    say("physics", "active=%d fixed=%d bullet=%d dynamic=%d kinematic=%d sleeping=%d" % (
        w[0], w[1], w[10], w[13], w[14], w[17]))
    say("physics_at", "x=%g,%g y_same=%d falling=%d rotation=%g mass>0=%d" % (
        f[7], rec["floats"][0], int(abs(f[8] - rec["floats"][1]) < 0.01), int(f[4] > 0), f[9], int(f[16] > 0)))
    c.close()


def scenario_dialog(args, runner, deadline):
    c = Client(args, args.port, deadline)
    breakpoints(c, [])
    seen = []
    while time.time() < deadline - 5 and (1, "Show modal dialog") not in seen:
        seen += status(c)["messages"]
        time.sleep(0.2)
    say("messages", ",".join("%d:%s" % m for m in seen))
    # The main thread is blocked in the dialog: the thread answers.
    time.sleep(0.3)
    s = status(c)
    say("during_dialog", "%d samples=%d" % (s["echo"], len(s["samples"])))
    c.close()


def scenario_messages(args, runner, deadline):
    """The game's messages to the editor until show_debug_message(until)."""
    c = Client(args, args.port, deadline)
    breakpoints(c, [])
    seen = []
    while time.time() < deadline - 5 and (1, args.until) not in seen:
        seen += status(c)["messages"]
        time.sleep(0.1)
    say("messages", ",".join("%d:%s" % m for m in seen))
    c.close()


def scenario_older_messages(args, runner, deadline):
    """An older-format game's status for three seconds: each reply must be
    exactly the older record (no message list), its output text carrying
    what the game printed."""
    c = Client(args, args.port, deadline)
    breakpoints(c, [])
    output = ""
    replies = exact = 0
    stop = min(time.time() + 3, deadline - 5)
    while time.time() < stop:
        c.send(1, struct.pack("<Ii", 7, 0))
        r = c.reply()
        cur = Cursor(r, 12)
        output += read_older_status(cur)["output"]
        replies += 1
        exact += int(cur.at == len(r))
        time.sleep(0.1)
    say("older_status", "replies_exact=%d surface_words=%d printed=%d" % (
        int(replies > 0 and exact == replies), output.count("surface (id"), int("surfaces done\n" in output)))
    c.close()


def scenario_steps(args, runner, deadline):
    """Steps from a breakpoint at outer's start: each stop as script+offset."""
    c = Client(args, args.port, deadline)
    codes, scripts = game_data_scripts(c)
    spans = {name: span for name, span in scripts.items() if span is not None}

    def where():
        while time.time() < deadline - 3:
            v = state(c, 0)
            if v["paused"] and v["address"] != 0xFFFFFFFFFFFFFFFF:
                for name, (start, end) in spans.items():
                    if start == v["address"]:
                        return "%s+%d" % (name, v["offset"])
                return "?"
            time.sleep(0.05)
        return "timeout"

    breakpoints(c, [(spans["outer"][0], 1, b"")])
    stops = [where()]
    for mode in args.steps.split(","):
        if mode == "run":
            c.send(4)
            time.sleep(0.2)
        else:
            c.send(6, struct.pack("<I", int(mode)))
        stops.append(where())
    say("stops", " ".join(stops))
    c.close()


def scenario_deep(args, runner, deadline):
    """A breakpoint at the bottom of a deep recursion: the call records."""
    c = Client(args, args.port, deadline)
    codes, scripts = game_data_scripts(c)
    start = scripts["rec"][0]
    breakpoints(c, [(start + args.offset["base"], 1, b"")])
    v = {"paused": 0}
    while time.time() < deadline - 5 and not v["paused"]:
        v = state(c, 64)
        time.sleep(0.1)
    args_, records = v["stack"]
    say("deep", "%d records=%d callers_in_rec=%d rest=%d" % (
        v["paused"], len(records), sum(1 for r in records if r[0] == start), v["rest"]))
    c.close()


def scenario_older(args, runner, deadline):
    """The older format: instance records without the layer field."""
    c = Client(args, args.port, deadline)
    breakpoints(c, [])
    time.sleep(0.5)
    c.send(7, struct.pack("<II", 1, 100001))
    r = c.reply()
    cur = Cursor(r, 12)
    n, ident, found = cur.take("III")
    rec = instance_record(cur, layered=False) if found else None
    say("older_instance", "%d %d %s rest=%d" % (ident, found, rec["sequence"] if rec else None, len(r) - cur.at))
    c.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario")
    p.add_argument("--runner", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--ping-port", type=int, default=0)
    p.add_argument("--token", type=lambda t: int(t, 16), default=0)
    p.add_argument("--limit", type=float, default=40)
    p.add_argument("--greeting", required=True)
    p.add_argument("--answer", type=lambda t: int(t, 0), required=True)
    p.add_argument("--confirm", type=lambda t: int(t, 0), required=True)
    # name=hex: bytes a scenario sends (compiled expressions); name=n: code offsets.
    p.add_argument("--blob", action="append", default=[])
    p.add_argument("--offset", action="append", default=[])
    p.add_argument("--steps", default="")
    p.add_argument("--until", default="")
    args = p.parse_args()
    args.blob = {k: bytes.fromhex(v) for k, v in (b.split("=", 1) for b in args.blob)}
    args.offset = {k: int(v) for k, v in (b.split("=", 1) for b in args.offset)}
    deadline = time.time() + args.limit
    runner = Runner(args.runner, args.log)
    try:
        globals()["scenario_" + args.scenario](args, runner, deadline)
    except Exception as e:  # the test reads the missing lines
        say("error", repr(e))
    finally:
        runner.end()


if __name__ == "__main__":
    main()
