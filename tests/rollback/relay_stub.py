#!/usr/bin/env python3
"""A stand-in relay server for the rollback tests, on 127.0.0.1 only.

Prints the port it bound, then serves until --seconds have passed: answers
pings, acknowledges every reliable message (acting once per message id),
answers request-info with response-info (room size from --room, indexes in
arrival order) or with a connection-rejected of --refuse, turns a
start-game-request into start-game for every player, forwards chat and
player preferences with its own sequences, and routes a peer message to the
player named by its byte 4 after writing the sender's index into byte 0.
"""
import argparse
import select
import socket
import struct
import sys
import time

MAGIC = b"tamrelay"
REQUEST_INFO, REJECTED, RESPONSE_INFO, PING, PONG, ACK = 1, 2, 3, 4, 5, 6
START_REQUEST, START_GAME, END_GAME, CHECKSUM, CHAT, PREFS = 7, 8, 9, 10, 11, 12


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--room", type=int, default=2)
    parser.add_argument("--refuse", type=int, default=-1)
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)

    players = {}     # address -> index
    addresses = {}   # index -> address
    seen = set()     # (address, id) of reliable messages acted on
    next_id = {}     # address -> id of the stub's next reliable message
    chat_seq = {}
    prefs_seq = {}

    def send(address, kind, payload=b"", reliable=True):
        ident = 0
        if reliable:
            ident = next_id.get(address, 0)
            next_id[address] = ident + 1
        sock.sendto(MAGIC + bytes([1, 7, 0, kind]) + struct.pack("<I", ident) + payload, address)

    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.05)
        if not ready:
            continue
        data, address = sock.recvfrom(2048)
        if not data.startswith(MAGIC):
            # A peer message: byte 4 names the receiver.
            if address in players and len(data) >= 12 and data[4] in addresses:
                routed = bytes([players[address]]) + data[1:]
                sock.sendto(routed, addresses[data[4]])
            continue
        if len(data) < 16:
            continue
        kind = data[11]
        ident = struct.unpack_from("<I", data, 12)[0]
        body = data[16:]
        if kind == PING and len(body) >= 8:
            send(address, PONG, body[:8], reliable=False)
            continue
        if kind in (PONG, ACK):
            continue
        send(address, ACK, struct.pack("<I", ident), reliable=False)
        if (address, ident) in seen:
            continue
        seen.add((address, ident))
        if kind == REQUEST_INFO:
            if args.refuse >= 0:
                send(address, REJECTED, bytes([args.refuse]) + b"refused".ljust(256, b"\0"))
                continue
            if address not in players:
                if len(players) >= args.room:
                    send(address, REJECTED, bytes([1]) + b"full".ljust(256, b"\0"))
                    continue
                players[address] = len(players)
                addresses[players[address]] = address
            send(address, RESPONSE_INFO, bytes([args.room, players[address]]))
        elif kind == START_REQUEST and len(body) >= 4:
            mask = struct.unpack_from("<I", body, 0)[0]
            for peer in addresses.values():
                sequence = prefs_seq.get(peer, 0)
                prefs_seq[peer] = sequence + 1
                send(peer, START_GAME, struct.pack("<II", mask, sequence))
        elif kind == CHAT and len(body) >= 12 + 128 and address in players:
            destination = struct.unpack_from("<I", body, 4)[0]
            for index, peer in addresses.items():
                if peer == address or destination not in (index, 0xFFFFFFFF):
                    continue
                sequence = chat_seq.get(peer, 0)
                chat_seq[peer] = sequence + 1
                send(peer, CHAT, struct.pack("<III", players[address], destination, sequence) + body[12:140])
        elif kind == PREFS and len(body) >= 12 and address in players:
            length = min(struct.unpack_from("<I", body, 8)[0], 800)
            for peer in addresses.values():
                if peer == address:
                    continue
                sequence = prefs_seq.get(peer, 0)
                prefs_seq[peer] = sequence + 1
                send(peer, PREFS, struct.pack("<III", players[address], sequence, length) + body[12:12 + length])
    return 0


if __name__ == "__main__":
    sys.exit(main())
