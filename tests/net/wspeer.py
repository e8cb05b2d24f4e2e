#!/usr/bin/python3
"""WebSocket and raw TCP clients for the server tests of the networking
layer, run by the system Python (it has python3-websockets). Each connects
to 127.0.0.1:--port (retrying while the server starts), plays one part, prints
what it saw as lines and ends by itself once --limit seconds have passed.

Parts:
  maxone     three raw clients: the second must be refused with the refusal
             text alone; the first leaves, then the third stays until the end
  answer     a framed client answering in 10 + 6 bytes (or --wrong bytes)
  frames     a WebSocket client: a text message in three fragments, binary
             messages of 125, 126, 65535 and 65536 bytes, a ping, a close
  framedws   a WebSocket client that runs the framed handshake over binary
             messages, then sends one framed packet
  echo       a WebSocket client: sends "hello", prints the echo, closes
  unmasked   upgrades by hand, then sends an unmasked frame
Servers (they print "port N pid P" first and serve one client; the test may
end them early with SIGTERM):
  server     a WebSocket server: prints the client's path, Host and
             sub-protocol, echoes messages; "fragments" is answered by a
             text message in three fragments, "ping" by a ping (the pong's
             payload is printed)
  notfound   answers the opening request with 404 and a two-line body
  badaccept  answers 101 with a wrong accept value
  silent     accepts and says nothing
With --cert and --key the server speaks TLS.
"""
import argparse
import asyncio
import base64
import os
import socket
import struct
import sys
import time


def say(text):
    try:
        print(text, flush=True)
    except BrokenPipeError:  # the test has stopped listening
        pass


def connect(port, deadline):
    while time.time() < deadline:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            time.sleep(0.05)
    raise SystemExit("no server")


def read_all(conn, seconds):
    conn.settimeout(seconds)
    data = b""
    try:
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return data, True
            data += chunk
    except (socket.timeout, OSError):
        return data, False


def maxone(args, deadline):
    first = connect(args.port, deadline)
    time.sleep(0.3)
    second = connect(args.port, deadline)
    data, closed = read_all(second, 3)
    say("second %r closed=%s" % (data, closed))
    first.close()
    time.sleep(0.3)
    third = connect(args.port, deadline)
    data, closed = read_all(third, 0.5)
    say("third %r closed=%s" % (data, closed))
    third.close()


def answer(args, deadline):
    conn = connect(args.port, deadline)
    conn.settimeout(3)
    greeting = b""
    while len(greeting) < 18:
        greeting += conn.recv(18 - len(greeting))
    say("greeting %s" % greeting.hex())
    reply = bytes.fromhex(args.wrong) if args.wrong else struct.pack("<QII", int(args.answer, 16), 16, 0)
    conn.sendall(reply[:10])
    time.sleep(0.2)
    conn.sendall(reply[10:])
    data, closed = read_all(conn, 1)
    say("after %s closed=%s" % (data.hex(), closed))
    if not closed:
        conn.sendall(struct.pack("<III", int(args.magic, 16), 12, 3) + b"abc")
        time.sleep(0.3)


async def open_ws(args, **options):
    """Connects, retrying while the server is not yet listening."""
    import websockets
    while True:
        try:
            return await websockets.connect("ws://127.0.0.1:%d/" % args.port, **options)
        except ConnectionRefusedError:
            await asyncio.sleep(0.05)


async def frames(args):
    ws = await open_ws(args, max_size=None)
    try:
        await ws.send(iter(["one ", "two ", "three"]))
        for n in (125, 126, 65535, 65536):
            await ws.send(bytes([n % 251]) * n)
        waiter = await ws.ping(b"abcd")
        await asyncio.wait_for(waiter, 3)
        say("pong")
    finally:
        await ws.close()
    say("closed %s" % ws.close_code)


async def framedws(args):
    ws = await open_ws(args)
    try:
        greeting = await asyncio.wait_for(ws.recv(), 3)
        say("greeting %s" % greeting.hex())
        await ws.send(struct.pack("<QII", int(args.answer, 16), 16, 0))
        confirm = await asyncio.wait_for(ws.recv(), 3)
        say("confirm %s" % confirm.hex())
        await ws.send(struct.pack("<III", int(args.magic, 16), 12, 5) + b"hello")
        await asyncio.sleep(0.3)
    finally:
        await ws.close()


async def echo(args):
    ws = await open_ws(args)
    try:
        await ws.send("hello")
        back = await asyncio.wait_for(ws.recv(), 5)
        say("echo %r" % back)
    finally:
        await ws.close()


def unmasked(args, deadline):
    conn = connect(args.port, deadline)
    key = base64.b64encode(os.urandom(16)).decode()
    conn.sendall(("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    conn.settimeout(3)
    head = b""
    while b"\r\n\r\n" not in head:
        head += conn.recv(4096)
    conn.sendall(b"\x82\x03abc")
    data, closed = read_all(conn, 2)
    say("after %s closed=%s" % (data.hex(), closed))


async def server(args):
    import websockets
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path):
        say("path %s host %s protocol %s" % (path, ws.request_headers.get("Host"), ws.subprotocol))
        try:
            async for message in ws:
                if message == "fragments":
                    await ws.send(iter(["x", "y", "z"]))
                elif message == "ping":
                    waiter = await ws.ping(b"wxyz")
                    await asyncio.wait_for(waiter, 3)
                    say("pong ok")
                    await ws.send("pinged")
                else:
                    say("got %r" % (message,))
                    await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        say("client closed %s" % ws.close_code)
        if not done.done():
            done.set_result(True)

    context = None
    if args.cert:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", 0, subprotocols=["kiln.v1"], max_size=None,
                                ssl=context) as srv:
        say("port %d pid %d" % (srv.sockets[0].getsockname()[1], os.getpid()))
        await done


def raw_server(args, answer):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(args.limit)
    say("port %d pid %d" % (listener.getsockname()[1], os.getpid()))
    conn, _ = listener.accept()
    conn.settimeout(3)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(4096)
        if not chunk:
            return
        head += chunk
    conn.sendall(answer)
    time.sleep(0.5)
    conn.close()


def notfound(args, deadline):
    raw_server(args, b"HTTP/1.1 404 Not Found\r\nContent-Length: 21\r\n\r\nno such place\nreally\n")


def badaccept(args, deadline):
    raw_server(args, b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n")


def silent(args, deadline):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(args.limit)
    say("port %d pid %d" % (listener.getsockname()[1], os.getpid()))
    conn, _ = listener.accept()
    conn.settimeout(3)
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("part")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--limit", type=float, default=20)
    p.add_argument("--answer", default="0")
    p.add_argument("--magic", default="0")
    p.add_argument("--wrong", default="")
    p.add_argument("--cert", default="")
    p.add_argument("--key", default="")
    args = p.parse_args()
    deadline = time.time() + args.limit
    try:
        if args.part in ("frames", "framedws", "echo", "server"):
            asyncio.run(asyncio.wait_for(globals()[args.part](args), args.limit))
        else:
            globals()[args.part](args, deadline)
    except Exception as e:  # reported, so the test shows what went wrong
        say("failed %s: %s" % (type(e).__name__, e))
    say("done")


main()

