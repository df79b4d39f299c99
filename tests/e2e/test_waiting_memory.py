"""What a waiting client connection costs the proxy in resident memory: 2,000 connections open
with nothing sent, then 2,000 that sent half of a 300-byte head, and the proxy's resident size
(VmRSS) read before and after each batch. The proxy holds no read buffer for a connection that
waits with nothing buffered, and no more than a half head's bytes for one that waits for the rest
of it; meanwhile it answers another client at once. (bench/waiting_memory.py measures the same
with 10,000 connections, and after a completed keep-alive request.)"""

from __future__ import annotations

import os
import resource
import socket
import time

import pytest

from conftest import get

CONNECTIONS = 2000
KiB = 1024
IDLE_LIMIT = 1 * KiB       # per connection open with nothing sent
HALF_HEAD_LIMIT = 8 * KiB  # per connection that sent half of a 300-byte head

HEAD = (b"GET /waiting HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: waiting-memory/1.0\r\n"
        b"Accept: */*\r\nAccept-Language: en-GB,en;q=0.9\r\nCache-Control: no-cache\r\n"
        b"X-Request-Id: 0123456789abcdef0123456789abcdef\r\n"
        b"X-Padding: " + b"p" * 60 + b"\r\n\r\n")

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("SCREENPROXY_SANITIZED")),
    reason="the sanitizers' allocator and shadow memory set the resident size")


def rss(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * KiB
    raise AssertionError("no VmRSS")


def settled_rss(pid: int, quiet: float = 0.3, timeout: float = 10.0) -> int:
    """The resident size once it has not moved for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last, since = rss(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = rss(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


@pytest.fixture
def many_descriptors():
    """Room for the test's connections and the proxy's (which inherits the limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 4 * CONNECTIONS + 500
    if hard < need:
        pytest.skip(f"RLIMIT_NOFILE hard limit {hard} < {need}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_connections(port: int, n: int) -> list[socket.socket]:
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        socks.append(s)
    return socks


def test_waiting_connections_cost_little_memory(many_descriptors, proxies, backend):
    proxy = proxies.start(backend=backend.url)
    held: list[socket.socket] = []
    try:
        # Warm up: requests on a few connections at once, so that the loops, the pool and the
        # allocator's caches exist before the first reading.
        warm = open_connections(proxy.port, 20)
        held += warm
        for _ in range(3):
            for s in warm:
                s.sendall(HEAD)
            for s in warm:
                resp = proxy_response(s)
                assert resp.startswith(b"HTTP/1.1 200"), resp[:80]
        before = settled_rss(proxy.proc.pid)

        held += open_connections(proxy.port, CONNECTIONS)
        idle = settled_rss(proxy.proc.pid)
        per_idle = (idle - before) / CONNECTIONS

        half = open_connections(proxy.port, CONNECTIONS)
        held += half
        for s in half:
            s.sendall(HEAD[:150])
        waiting = settled_rss(proxy.proc.pid)
        per_half = (waiting - idle) / CONNECTIONS

        # Another client is answered at once meanwhile.
        c = proxy.client()
        assert c.request(get("/other")).status == 200
        c.close()

        print(f"per idle connection {per_idle:.0f} bytes, per half head {per_half:.0f} bytes")
        assert per_idle <= IDLE_LIMIT, f"{per_idle:.0f} bytes per idle connection"
        assert per_half <= HALF_HEAD_LIMIT, f"{per_half:.0f} bytes per half head"
    finally:
        for s in held:
            s.close()


def proxy_response(s: socket.socket) -> bytes:
    """One response whose body is the backend's default answer, read whole."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = s.recv(65536)
        if not data:
            return buf
        buf += data
    head, _, body = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        data = s.recv(65536)
        if not data:
            break
        body += data
    return head + b"\r\n\r\n" + body
