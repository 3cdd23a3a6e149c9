#!/usr/bin/env python3
"""flood.py KIND CONNECTIONS ADDRESSES PORT

Misbehaving HTTP/1.1 clients of the console on 127.0.0.1:PORT, spread over
ADDRESSES source addresses (127.0.0.2 onwards). Runs until it is killed;
a connection the panel ends is opened again, as an attacker would.

  keepalive  GET /robots.txt on a kept-alive connection every 8 s
  slowbody   POST /login declaring a 262,000-byte body, sent a byte a second
  idle       one GET /robots.txt, then nothing while the connection stays open
"""
import asyncio
import resource
import sys

BODY_LENGTH = 262000


def source(index, addresses):
    return "127.0.0.%d" % (2 + index % addresses)


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)


async def one_connection(kind, address, port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(address, 0))
    try:
        if kind == "keepalive":
            while True:
                writer.write(b"GET /robots.txt HTTP/1.1\r\nHost: panel\r\n\r\n")
                await writer.drain()
                await read_answer(reader)
                await asyncio.sleep(8)
        elif kind == "slowbody":
            writer.write(b"POST /login HTTP/1.1\r\nHost: panel\r\n"
                         b"Content-Type: application/x-www-form-urlencoded\r\n"
                         b"Content-Length: %d\r\n\r\n" % BODY_LENGTH)
            for _ in range(BODY_LENGTH):
                await writer.drain()
                if reader.at_eof() or writer.is_closing():
                    return
                writer.write(b"a")
                await asyncio.sleep(1)
        else:
            writer.write(b"GET /robots.txt HTTP/1.1\r\nHost: panel\r\n\r\n")
            await writer.drain()
            await read_answer(reader)
            await reader.read()  # until the panel closes it
    finally:
        writer.close()


async def keep_open(kind, address, port):
    while True:
        try:
            await one_connection(kind, address, port)
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        await asyncio.sleep(0.2)


async def main():
    kind, connections, addresses, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    tasks = []
    for i in range(connections):
        tasks.append(asyncio.create_task(keep_open(kind, source(i, addresses), port)))
        await asyncio.sleep(0.002)
    await asyncio.gather(*tasks)


asyncio.run(main())
