#!/usr/bin/env python3
"""Measures what a waiting client connection costs the proxy in resident memory.

For each of three kinds of waiting connection, starts the given proxy binary on loopback in front
of a small local backend, warms it up, opens the connections and reads the proxy's resident size
(VmRSS) before and after:
  idle        open, nothing sent;
  keep-alive  one forwarded GET answered, the connection kept open;
  half head   150 bytes of a 300-byte request head sent, the rest never.
Prints the growth per connection of each kind. Each kind has a proxy of its own (so that a
process's descriptor limit of 20,000 holds 10,000 connections); each proxy is killed by its PID
when done.

Usage: bench/waiting_memory.py BINARY [--connections 10000]
Not part of `make test`: the end-to-end test tests/e2e/test_waiting_memory.py asserts the same
with 2,000 connections.
"""

from __future__ import annotations

import argparse
import os
import resource
import socket
import subprocess
import sys
import threading
import time

HEAD = (b"GET /waiting HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: waiting-memory/1.0\r\n"
        b"Accept: */*\r\nAccept-Language: en-GB,en;q=0.9\r\nCache-Control: no-cache\r\n"
        b"X-Request-Id: 0123456789abcdef0123456789abcdef\r\n"
        b"X-Padding: " + b"p" * 60 + b"\r\n\r\n")
HALF = HEAD[:150]
RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok"


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def settled_rss(pid: int, quiet: float = 0.3, timeout: float = 10.0) -> int:
    """The resident size once it has stopped moving for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last = rss_kib(pid)
    since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = rss_kib(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


class Backend:
    """Answers every request on every connection with RESPONSE; one thread per connection."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def _serve(c: socket.socket):
        buf = b""
        with c:
            while True:
                try:
                    data = c.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                buf += data
                while b"\r\n\r\n" in buf:
                    _, buf = buf.split(b"\r\n\r\n", 1)
                    c.sendall(RESPONSE)


def raise_nofile(need: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(need, soft), hard), hard))


def connect_many(port: int, n: int) -> list[socket.socket]:
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        socks.append(s)
    return socks


def read_response(s: socket.socket) -> None:
    buf = b""
    while not buf.endswith(b"ok"):
        data = s.recv(4096)
        if not data:
            raise RuntimeError("proxy closed a keep-alive connection")
        buf += data


KINDS = ("idle", "keep-alive", "half head")


def measure(binary: str, n: int, kind: str, loops: str | None = None) -> dict[str, float]:
    raise_nofile(n + 400)
    backend = Backend()
    port_sock = socket.socket()
    port_sock.bind(("127.0.0.1", 0))
    port = port_sock.getsockname()[1]
    port_sock.close()
    env = dict(os.environ)
    if loops:
        env["SCREENPROXY_LOOPS"] = loops
    # The proxy inherits the raised descriptor limit.
    proc = subprocess.Popen([binary, "-port", str(port), "-backend",
                             f"http://127.0.0.1:{backend.port}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    held: list[socket.socket] = []
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise RuntimeError("the proxy did not start")
                time.sleep(0.02)
        # Warm up: forwarded requests, as many at a time as in the keep-alive round, so that the
        # pool, the loops, the log and the allocator's caches have grown to what that round needs
        # before the first reading.
        warm = connect_many(port, 100)
        for _ in range(5):
            for s in warm:
                s.sendall(HEAD)
            for s in warm:
                read_response(s)
        held += warm
        out: dict[str, float] = {}
        before = settled_rss(proc.pid)
        socks = connect_many(port, n)
        held += socks
        if kind == "keep-alive":
            for i in range(0, n, 100):
                batch = socks[i:i + 100]
                for s in batch:
                    s.sendall(HEAD)
                for s in batch:
                    read_response(s)
        elif kind == "half head":
            for s in socks:
                s.sendall(HALF)
        after = settled_rss(proc.pid)
        out[kind] = (after - before) * 1024 / n

        # The proxy still answers others at once meanwhile.
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(HEAD)
        read_response(s)
        s.close()
        out["rss MiB"] = after / 1024
        return out
    finally:
        for s in held:
            s.close()
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
        backend.sock.close()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--connections", type=int, default=10000)
    ap.add_argument("--loops", default=None, help="SCREENPROXY_LOOPS for the proxy")
    args = ap.parse_args()
    for kind in KINDS:
        out = measure(args.binary, args.connections, kind, args.loops)
        print(f"{args.connections} connections, {kind}: {out[kind] / 1024:.2f} KiB per "
              f"connection (RSS at the end {out['rss MiB']:.1f} MiB)", flush=True)


if __name__ == "__main__":
    sys.exit(main())
