#!/usr/bin/env python3
"""A loopback peer for the networking tests. It binds 127.0.0.1 on a free
port, prints "port N" (flushed) as its first line, plays one part and ends by
itself once --limit seconds have passed. What it received is printed as
"saw <hex>" lines, one per framed packet (or per read / datagram in the raw
modes), so the test can check the bytes that arrived.

The protocol's constants come from the command line (the test takes them
from the runner's own header), so the two sides cannot disagree.

Modes:
  framed      greet, check the answer, confirm, then echo every framed packet
  nozero      greet without the greeting's zero byte (17 bytes, then 'X')
  badconfirm  greet, read the answer, send a wrong confirmation
  silent      accept and say nothing
  extra       greet and confirm in one send, then check the answer and echo
  backlog     listen with a backlog that is full at once and never accept
  closed      print a port nothing listens on and end
  closing     accept, then close at once
  udp         receive datagrams; answer each with "echo:" and its bytes
  broadcast   like udp, bound to every address (broadcasts reach it), silent
  udpsend     wait for one datagram, then send the datagrams of --send (hex,
              comma separated; "size:N" is N bytes of 'q') back to its
              sender, and go on receiving
"""
import argparse
import socket
import struct
import sys
import time


def say(text):
    print(text, flush=True)


def recv_exact(conn, n, deadline):
    data = b""
    while len(data) < n:
        conn.settimeout(max(0.01, deadline - time.time()))
        try:
            chunk = conn.recv(n - len(data))
        except (socket.timeout, OSError):
            return None
        if not chunk:
            return None
        data += chunk
    return data


def framed(payload, magic):
    return struct.pack("<III", magic, 12, len(payload)) + payload


def echo_framed(conn, args, deadline):
    while time.time() < deadline:
        header = recv_exact(conn, 12, deadline)
        if header is None:
            return
        magic, size, length = struct.unpack("<III", header)
        payload = recv_exact(conn, length, deadline) if length else b""
        if payload is None:
            return
        say("saw " + payload.hex())
        conn.sendall(framed(payload, args.magic))


def answer_ok(answer, args):
    if answer is None or len(answer) != 16:
        return False
    low, high, size, _ = struct.unpack("<IIII", answer)
    return (high << 32 | low) == args.answer and size == 16


def confirmation(args, value=None):
    value = args.confirm if value is None else value
    return struct.pack("<QI", value, 12)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode")
    p.add_argument("--limit", type=float, default=10.0)
    p.add_argument("--greeting", default="")
    p.add_argument("--answer", type=lambda v: int(v, 0), default=0)
    p.add_argument("--confirm", type=lambda v: int(v, 0), default=0)
    p.add_argument("--magic", type=lambda v: int(v, 0), default=0)
    p.add_argument("--send", default="")
    args = p.parse_args()
    deadline = time.time() + args.limit
    greeting = args.greeting.encode() + b"\0"

    if args.mode in ("udp", "udpsend", "broadcast"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.bind(("" if args.mode == "broadcast" else "127.0.0.1", 0))
        say("port %d" % s.getsockname()[1])
        while time.time() < deadline:
            s.settimeout(max(0.01, deadline - time.time()))
            try:
                data, sender = s.recvfrom(70000)
            except (socket.timeout, OSError):
                break
            say("saw " + data.hex())
            if args.mode == "broadcast":
                break
            if args.mode == "udp":
                s.sendto(b"echo:" + data, sender)
            elif args.send:
                for item in args.send.split(","):
                    data = b"q" * int(item[5:]) if item.startswith("size:") else bytes.fromhex(item)
                    s.sendto(data, sender)
                args.send = ""
                deadline = min(deadline, time.time() + 1.5)
        time.sleep(0.2)
        return

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    if args.mode == "closed":
        listener.close()
        say("port %d" % port)
        return
    if args.mode == "backlog":
        # Backlog 0 holds one connection; two of our own fill it, so the
        # kernel drops the test's SYNs and its connect waits.
        listener.listen(0)
        fillers = []
        for _ in range(2):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            fillers.append(c)
        time.sleep(0.1)
        say("port %d" % port)
        time.sleep(max(0.0, deadline - time.time()))
        return
    listener.listen(4)
    say("port %d" % port)
    listener.settimeout(max(0.01, deadline - time.time()))
    try:
        conn, _ = listener.accept()
    except (socket.timeout, OSError):
        return
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if args.mode == "closing":
        conn.close()
        return
    if args.mode == "framed":
        conn.sendall(greeting)
        if answer_ok(recv_exact(conn, 16, deadline), args):
            conn.sendall(confirmation(args))
            echo_framed(conn, args, deadline)
        else:
            say("bad answer")
    elif args.mode == "extra":
        conn.sendall(greeting + confirmation(args))
        if answer_ok(recv_exact(conn, 16, deadline), args):
            echo_framed(conn, args, deadline)
        else:
            say("bad answer")
    elif args.mode == "nozero":
        conn.sendall(greeting[:-1] + b"X")
    elif args.mode == "badconfirm":
        conn.sendall(greeting)
        recv_exact(conn, 16, deadline)
        conn.sendall(confirmation(args, 0x0000000700000005))
    # Stay until the client closes or the time is up.
    recv_exact(conn, 1 << 30, deadline)


if __name__ == "__main__":
    sys.exit(main())
