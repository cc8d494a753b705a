#!/usr/bin/env python3
"""A slow link on one machine: a TCP relay that holds every chunk D ms.

    bench/delayproxy.py --listen 127.0.9.50:3306 --target 127.0.9.3:3306 --delay-ms 5

Every chunk read from either side is written to the other side D ms after it
arrived, in the order it arrived, so a request and its reply take 2 D longer
than without the relay (a round trip of 10 ms for D = 5), however much they
carry. The relay counts the requests it saw: a request begins whenever the
client sends after the server's last reply. The count goes to standard output
on SIGUSR1 and at exit, as "requests N".
"""

import argparse
import asyncio
import signal
import sys
import time


class Link:
    """One client connection and its server connection."""

    requests = 0  # over every link, since the start

    def __init__(self, delay):
        self.delay = delay
        self.client_turn = False  # the client spoke last

    async def pipe(self, reader, writer, from_client):
        queue = asyncio.Queue()

        async def read():
            while True:
                try:
                    data = await reader.read(65536)
                except (ConnectionError, OSError):
                    data = b""
                if data and from_client and not self.client_turn:
                    Link.requests += 1
                self.client_turn = from_client if data else self.client_turn
                await queue.put((time.monotonic() + self.delay, data))
                if not data:
                    return

        async def write():
            while True:
                due, data = await queue.get()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    break
                try:
                    writer.write(data)
                    await writer.drain()
                except (ConnectionError, OSError):
                    break
            writer.close()

        await asyncio.gather(read(), write())


async def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--listen", required=True, help="host:port to accept on")
    p.add_argument("--target", required=True, help="host:port to relay to")
    p.add_argument("--delay-ms", type=float, required=True, help="hold per chunk and direction")
    a = p.parse_args()
    listen_host, listen_port = a.listen.rsplit(":", 1)
    target_host, target_port = a.target.rsplit(":", 1)
    delay = a.delay_ms / 1000.0

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(target_host,
                                                                         int(target_port))
        except OSError:
            client_writer.close()
            return
        link = Link(delay)
        await asyncio.gather(link.pipe(client_reader, server_writer, True),
                             link.pipe(server_reader, client_writer, False))

    def report():
        print(f"requests {Link.requests}", flush=True)

    server = await asyncio.start_server(serve, listen_host, int(listen_port), reuse_address=True)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGUSR1, report)
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, lambda: stop.done() or stop.set_result(None))
    print("listening", flush=True)
    async with server:
        await stop
    report()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
