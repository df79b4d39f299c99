"""The backend connections under load, seen from a keep-alive backend that counts them.

Many concurrent clients reuse a connection each rather than open one per request; after the load,
the connections beyond the idle limit are closed within their grace period (10 ms at the most),
and 2 stay open.
"""

from __future__ import annotations

import asyncio
import threading
import time

import pytest


class CountingBackend:
    """Keep-alive HTTP/1.1 backend on its own thread and loop: answers every request 200 "ok",
    and counts the connections it accepted and those still open."""

    def __init__(self):
        self.accepted = 0
        self.open = 0
        self.requests = 0
        self._writers = set()
        self._ready = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        assert self._ready.wait(5)

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._server = self._loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0, backlog=1024))
        self.port = self._server.sockets[0].getsockname()[1]
        self._ready.set()
        self._loop.run_forever()

    async def _serve(self, reader, writer):
        self.accepted += 1
        self.open += 1
        self._writers.add(writer)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                if length:
                    await reader.readexactly(length)
                self.requests += 1
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            self.open -= 1
            self._writers.discard(writer)
            writer.close()

    def close(self):
        def stop():
            self._server.close()
            for w in list(self._writers):
                w.transport.abort()
            self._loop.call_later(0.1, self._loop.stop)
        self._loop.call_soon_threadsafe(stop)
        self._thread.join(5)


@pytest.fixture
def counting_backend():
    b = CountingBackend()
    yield b
    b.close()


async def _load(port: int, clients: int, requests: int) -> int:
    ok = 0

    async def client():
        nonlocal ok
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            for i in range(requests):
                writer.write(b"GET /p?i=%d HTTP/1.1\r\nHost: a\r\n\r\n" % i)
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
                body = await asyncio.wait_for(reader.readexactly(2), 10)
                if head.startswith(b"HTTP/1.1 200") and body == b"ok":
                    ok += 1
        finally:
            writer.close()

    await asyncio.wait_for(asyncio.gather(*(client() for _ in range(clients))), 60)
    return ok


def test_concurrent_clients_reuse_connections_and_the_surplus_goes_after_its_grace(
        proxies, counting_backend):
    proxy = proxies.start(backend=f"http://127.0.0.1:{counting_backend.port}")
    clients, requests = 50, 200
    assert asyncio.run(_load(proxy.port, clients, requests)) == clients * requests
    # Connections are reused, not opened per request. (How few are opened under steady load is the
    # benchmark's measure; this client and backend, one Python thread each, send in bursts with
    # pauses longer than the grace, so the surplus of a burst is closed and opened again.)
    assert counting_backend.accepted <= clients * requests // 10, counting_backend.accepted
    # The load is over: within the longest grace (10 ms, checked every half millisecond) plus the
    # time the backend takes to see the closes, only the 2 idle ones are left.
    deadline = time.monotonic() + 2
    while counting_backend.open > 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert counting_backend.open == 2
    # And they serve the next requests without a new connection.
    before = counting_backend.accepted
    assert asyncio.run(_load(proxy.port, 2, 5)) == 10
    assert counting_backend.accepted == before
