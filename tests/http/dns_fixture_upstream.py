#!/usr/bin/env python3
"""A stand-in for the internet's resolvers in the DNS tests.

Answers every A question with one fixed address (198.51.100.1) and every
other question with an empty answer, on UDP port 53 of each address given
on the command line (loopback addresses of the sandbox). named forwards to
it, so a name that no response-policy zone overrides "resolves" to that
address. Runs until killed.
"""
import socket
import struct
import sys
import threading

ANSWER = bytes([198, 51, 100, 1])


def answer(query):
    if len(query) < 12:
        return None
    qid = struct.unpack(">H", query[:2])[0]
    i = 12
    while i < len(query) and query[i] != 0:
        i += query[i] + 1
    if i + 5 > len(query):
        return None
    qtype = struct.unpack(">H", query[i + 1:i + 3])[0]
    question = query[12:i + 5]
    record = b""
    if qtype == 1:
        record = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + ANSWER
    header = struct.pack(">HHHHHH", qid, 0x8180, 1, 1 if record else 0, 0, 0)
    return header + question + record


def serve(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    while True:
        query, peer = sock.recvfrom(4096)
        reply = answer(query)
        if reply:
            sock.sendto(reply, peer)


threads = [threading.Thread(target=serve, args=(a,)) for a in sys.argv[1:]]
for t in threads:
    t.start()
for t in threads:
    t.join()
