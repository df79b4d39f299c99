"""Protocol upgrades through the proxy: a real WebSocket session between `websockets` peers, the
101 head and the tunnel byte for byte against a scripted backend, and the 101 answers that are
refused with 502 (an upgrade type other than the one asked for, or one that is no printable
ASCII)."""

from __future__ import annotations

import asyncio
import os
import queue
import socket
import threading
import time
from dataclasses import dataclass

import pytest
import websockets

from conftest import (BEGIN, DEFAULT_RESPONSE, END, BufferedSocket, Closed, Headers,
                      ThreadedServer, get, parse_head)

# A generous guard on every wait: a proxy that withholds bytes or keeps a connection open fails
# the test instead of hanging it. Nothing is timed.
GUARD = 10


def wait_no_connections(proxy) -> None:
    """Waits until the proxy holds no TCP socket but its listeners: both ends of a tunnel are
    closed, and no backend connection went back to the pool."""
    deadline = time.monotonic() + GUARD
    while True:
        open_sockets = [s for s in proxy.tcp_sockets() if s[1] != "0A"]
        if not open_sockets:
            return
        assert time.monotonic() < deadline, f"the proxy still holds {open_sockets}"
        time.sleep(0.02)


# --------------------------------------------------------------------------------------------
# Real peers: a websockets echo server behind the proxy, a websockets client in front.


class EchoServer:
    """A websockets echo server on 127.0.0.1, served by an event loop on a thread of its own.
    "ping me" makes it ping the client and answer "pong came back" once the pong arrived;
    "close, please" makes it close the connection with code 4001."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.request_headers: list = []
        self.closes: queue.Queue = queue.Queue()  # (code, reason) each connection ended with
        self.server = self._call(self._start())
        self.url = f"http://127.0.0.1:{self.server.sockets[0].getsockname()[1]}"

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(GUARD)

    async def _start(self):
        return await websockets.serve(self._handler, "127.0.0.1", 0, max_size=None,
                                      ping_interval=None, extra_headers={"X-Backend": "echo"})

    async def _handler(self, ws):
        self.request_headers.append(ws.request_headers)
        try:
            async for message in ws:
                if message == "close, please":
                    await ws.close(4001, "backend closes")
                elif message == "ping me":
                    await asyncio.wait_for(await ws.ping(b"from backend"), GUARD)
                    await ws.send("pong came back")
                else:
                    await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        await ws.wait_closed()
        self.closes.put((ws.close_code, ws.close_reason))

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        try:
            self._call(stop())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(GUARD)


@pytest.fixture
def echo_server():
    server = EchoServer()
    yield server
    server.close()


def connect(proxy):
    # close_timeout is far beyond the guard: a closing handshake completes only because the
    # proxy closes the client connection, not because the client gives up waiting for it.
    return websockets.connect(f"ws://127.0.0.1:{proxy.port}/chat", max_size=None,
                              ping_interval=None, open_timeout=GUARD, close_timeout=10 * GUARD)


def test_websocket_session_passes_messages_and_pings(proxies, echo_server):
    proxy = proxies.start(backend=echo_server.url)
    messages = ["hello", "h\u00e9llo \u2713 " * 1000, b"\x00\x01\xfe\xff", os.urandom(16 << 20)]

    async def session():
        async with connect(proxy) as ws:
            assert ws.response_headers.get("X-Backend") == "echo"
            for message in messages:
                await ws.send(message)
                assert await asyncio.wait_for(ws.recv(), GUARD) == message
            await asyncio.wait_for(await ws.ping(b"from client"), GUARD)
            await ws.send("ping me")
            assert await asyncio.wait_for(ws.recv(), GUARD) == "pong came back"
            await asyncio.wait_for(ws.close(1000, "client done"), GUARD)

    asyncio.run(session())
    assert echo_server.closes.get(timeout=GUARD) == (1000, "client done")
    [headers] = echo_server.request_headers
    assert headers.get_all("Connection") == ["Upgrade"]
    assert headers.get_all("Upgrade") == ["websocket"]
    wait_no_connections(proxy)
    assert proxy.request_lines() == [BEGIN, END]


@pytest.mark.parametrize("closer", ["client", "backend"])
def test_websocket_close_reaches_the_other_side(proxies, echo_server, closer):
    proxy = proxies.start(backend=echo_server.url)

    async def session():
        async with connect(proxy) as ws:
            await ws.send("first")
            assert await asyncio.wait_for(ws.recv(), GUARD) == "first"
            if closer == "client":
                await asyncio.wait_for(ws.close(4000, "client closes"), GUARD)
            else:
                await ws.send("close, please")
                with pytest.raises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), GUARD)
                await asyncio.wait_for(ws.wait_closed(), GUARD)
            return ws.close_code, ws.close_reason

    expected = (4000, "client closes") if closer == "client" else (4001, "backend closes")
    assert asyncio.run(session()) == expected
    assert echo_server.closes.get(timeout=GUARD) == expected
    wait_no_connections(proxy)
    assert proxy.request_lines() == [BEGIN, END]


# --------------------------------------------------------------------------------------------
# A scripted backend for the byte-exact cases.


@dataclass
class Upgraded:
    """One backend connection after its scripted answer: what it received, and its socket for
    the test to go on with."""
    start: str
    headers: Headers
    body: bytes
    bs: BufferedSocket

    def send(self, data: bytes) -> None:
        self.bs.sock.sendall(data)


class UpgradeBackend(ThreadedServer):
    """Reads one request per connection (its body by Content-Length), answers it with the next
    scripted answer (once they are used up, with a plain 200) and hands the connection over. An
    answer is bytes, or a function that returns them, called when the request has arrived."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.upgraded: queue.Queue[Upgraded] = queue.Queue()
        super().__init__()

    def _serve(self, sock):
        sock.settimeout(GUARD)
        bs = BufferedSocket(sock)
        try:
            start, fields = parse_head(bs.take_head())
            headers = Headers(fields)
            body = read_body(bs, int(headers.get("Content-Length", "0")))
            answer = self.answers.pop(0) if self.answers else DEFAULT_RESPONSE
            sock.sendall(answer() if callable(answer) else answer)
        except (Closed, OSError):
            return
        self.upgraded.put(Upgraded(start, headers, body, bs))

    def next(self) -> Upgraded:
        return self.upgraded.get(timeout=GUARD)


def read_body(bs: BufferedSocket, n: int) -> bytes:
    """Takes n bytes, in pieces joined once: a body may be tens of MiB."""
    pieces, got = [bs.buf], len(bs.buf)
    while got < n:
        data = bs.sock.recv(1 << 20)
        if not data:
            raise Closed(b"".join(pieces))
        pieces.append(data)
        got += len(data)
    data = b"".join(pieces)
    bs.buf = data[n:]
    return data[:n]


@pytest.fixture
def upgrade_backend():
    made = []

    def make(*answers) -> UpgradeBackend:
        made.append(UpgradeBackend(*answers))
        return made[-1]

    yield make
    for b in made:
        b.close()


def upgrade_request(upgrade: str | None = "websocket") -> bytes:
    return get("/ws", extra=f"Connection: Upgrade\r\nUpgrade: {upgrade}\r\n" if upgrade else "")


def answer_101(fields: bytes) -> bytes:
    return b"HTTP/1.1 101 Switching Protocols\r\n" + fields + b"\r\n"


def bytes_pass_both_ways(client, peer: Upgraded) -> None:
    client.send(b"\x81\x05hello")
    assert peer.bs.take(7) == b"\x81\x05hello"
    peer.send(b"\x81\x05world")
    assert client.bs.take(7) == b"\x81\x05world"


def closed_by_proxy(bs: BufferedSocket) -> bool:
    """True when the connection ends with nothing more on it; the socket's timeout guards."""
    return bs.take_rest() == b""


# The backend's 101: names in any case, a name twice, a field that would announce trailers and
# one that would frame a body (given by the test), and bytes of the new protocol right behind
# the head in the same send.
def scripted_101(framing: bytes) -> bytes:
    return (b"HTTP/1.1 101 Switching Fine\r\n"
            b"Upgrade: websocket\r\n"
            b"x-zeta: last\r\n"
            b"Connection: Upgrade\r\n"
            b"X-Alpha: one\r\n"
            b"sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            b"X-Alpha: two\r\n"
            + framing +
            b"Trailer: X-Checksum\r\n"
            b"\r\n")


EARLY = b"\x81\x0bfirst bytes"

RELAYED_FIELDS = (b"Connection: Upgrade\r\n"
                  b"Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                  b"Upgrade: websocket\r\n"
                  b"X-Alpha: one\r\n"
                  b"X-Alpha: two\r\n"
                  b"X-Zeta: last\r\n"
                  b"\r\n")

LENGTH_0 = b"Content-Length: 0\r\n"
CHUNKED = b"Transfer-Encoding: chunked\r\n"


@pytest.mark.parametrize("method, body, framing, length_line", [
    ("GET", b"", LENGTH_0, False),
    ("POST", b"hello", CHUNKED, True),
    ("PUT", b"", LENGTH_0, True),
    ("PATCH", b"x=1", LENGTH_0, True),
    ("DELETE", b"", CHUNKED, False),
])
def test_101_head_and_tunnel(proxies, upgrade_backend, method, body, framing, length_line):
    backend = upgrade_backend(scripted_101(framing) + EARLY)
    proxy = proxies.start(backend=backend.url)
    client = proxy.client(timeout=GUARD)
    client.send(get("/ws", method=method, extra=(
        "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nUpgrade: h2c\r\n"
        + (f"Content-Length: {len(body)}\r\n" if body else ""))) + body)
    peer = backend.next()

    # The backend gets the client's upgrade type alone, and the body before the switch.
    assert peer.start == f"{method} /ws HTTP/1.1"
    assert peer.headers.get_all("Connection") == ["Upgrade"]
    assert peer.headers.get_all("Upgrade") == ["websocket"]
    assert peer.body == body

    # The backend's version, code and reason phrase; a zero length for POST, PUT and PATCH;
    # the fields sorted by canonical name, without those that frame a body or announce trailers.
    expected = (b"HTTP/1.1 101 Switching Fine\r\n"
                + (b"Content-Length: 0\r\n" if length_line else b"") + RELAYED_FIELDS)
    assert client.bs.take_head() == expected
    # What the backend sent behind its head comes first.
    assert client.bs.take(len(EARLY)) == EARLY
    bytes_pass_both_ways(client, peer)

    client.sock.shutdown(socket.SHUT_WR)
    assert closed_by_proxy(peer.bs)
    assert closed_by_proxy(client.bs)
    client.close()
    wait_no_connections(proxy)
    # The tunnel's end writes no line.
    assert proxy.request_lines() == [BEGIN, END]


@pytest.mark.parametrize("closer", ["client", "backend"])
def test_either_side_ending_the_tunnel_closes_the_other(proxies, upgrade_backend, closer):
    backend = upgrade_backend(answer_101(b"Connection: Upgrade\r\nUpgrade: websocket\r\n"))
    proxy = proxies.start(backend=backend.url)
    client = proxy.client(timeout=GUARD)
    client.send(upgrade_request())
    peer = backend.next()
    assert client.bs.take_head().startswith(b"HTTP/1.1 101 ")
    bytes_pass_both_ways(client, peer)

    # The closing side's last bytes arrive before the end.
    if closer == "client":
        client.send(b"last words")
        client.sock.close()
        assert peer.bs.take_rest() == b"last words"
    else:
        peer.send(b"last words")
        peer.bs.sock.close()
        assert client.bs.take_rest() == b"last words"
        client.close()
    wait_no_connections(proxy)
    assert proxy.request_lines() == [BEGIN, END]

    # The proxy goes on serving; the tunnel's backend connection was not pooled.
    again = proxy.client()
    assert again.request(get("/next")).status == 200
    again.close()
    assert backend.next().start == "GET /next HTTP/1.1"


def test_tunnel_carries_bulk_both_ways_at_once(proxies, upgrade_backend):
    # More behind the 101 head than one read takes, then both sides sending at the same time
    # and reading only as they go: neither direction may wait for the other.
    early, up, down = os.urandom(1 << 20), os.urandom(8 << 20), os.urandom(8 << 20)
    backend = upgrade_backend(answer_101(b"Connection: Upgrade\r\nUpgrade: websocket\r\n")
                              + early)
    proxy = proxies.start(backend=backend.url)
    client = proxy.client(timeout=GUARD)
    client.send(upgrade_request())
    assert client.bs.take_head().startswith(b"HTTP/1.1 101 ")
    got = {}

    def read(name, bs, n):
        got[name] = read_body(bs, n)

    threads = [threading.Thread(target=read, args=("client", client.bs, len(early + down)))]
    threads[0].start()
    peer = backend.next()
    threads += [threading.Thread(target=read, args=("backend", peer.bs, len(up))),
                threading.Thread(target=client.sock.sendall, args=(up,)),
                threading.Thread(target=peer.send, args=(down,))]
    for t in threads[1:]:
        t.start()
    for t in threads:
        t.join(2 * GUARD)
    assert got.get("client") == early + down
    assert got.get("backend") == up
    client.close()
    assert closed_by_proxy(peer.bs)
    wait_no_connections(proxy)


@pytest.mark.parametrize("asked, answered", [
    ("websocket", b"Connection: Upgrade\r\nUpgrade: WebSocket\r\n"),
    ("WEBSOCKET", b"Connection: upgrade\r\nUpgrade: websocket\r\n"),
    (None, b""),
    # An Upgrade field without the Connection token names no protocol.
    (None, b"Upgrade: websocket\r\n"),
], ids=["backend-case", "client-case", "none-both", "upgrade-without-connection-token"])
def test_101_naming_the_same_protocol_opens_the_tunnel(proxies, upgrade_backend, asked,
                                                        answered):
    backend = upgrade_backend(answer_101(answered))
    proxy = proxies.start(backend=backend.url)
    client = proxy.client(timeout=GUARD)
    client.send(upgrade_request(upgrade=asked))
    peer = backend.next()
    assert peer.headers.get_all("Upgrade") == ([asked] if asked else [])
    head = client.bs.take_head()
    assert head == b"HTTP/1.1 101 Switching Protocols\r\n" + b"".join(
        sorted(line + b"\r\n" for line in answered.split(b"\r\n") if line)) + b"\r\n"
    bytes_pass_both_ways(client, peer)
    client.close()
    assert closed_by_proxy(peer.bs)
    assert proxy.request_lines() == [BEGIN, END]


@pytest.mark.parametrize("asked, answered, error", [
    ("websocket", b"Connection: Upgrade\r\nUpgrade: h2c\r\n",
     'backend tried to switch protocol "h2c" when "websocket" was requested'),
    (None, b"Connection: Upgrade\r\nUpgrade: websocket\r\n",
     'backend tried to switch protocol "websocket" when "" was requested'),
    ("websocket", b"",
     'backend tried to switch protocol "" when "websocket" was requested'),
    ("websocket", b"Connection: Upgrade\r\nUpgrade: web\tsocket\r\n",
     'backend tried to switch to invalid protocol "web\\tsocket"'),
    ("websocket", b"Connection: Upgrade\r\nUpgrade: web\x80socket\r\n",
     'backend tried to switch to invalid protocol "web\\x80socket"'),
    ("websocket", b"Connection: Upgrade\r\nUpgrade: caf\xc3\xa9\r\n",
     'backend tried to switch to invalid protocol "caf\u00e9"'),
], ids=["other", "unasked", "none", "tab", "byte-0x80", "utf-8"])
def test_101_with_another_or_an_invalid_protocol_gives_502(proxies, upgrade_backend, asked,
                                                           answered, error):
    backend = upgrade_backend(answer_101(answered) + EARLY)
    proxy = proxies.start(backend=backend.url)
    client = proxy.client(timeout=GUARD)
    resp = client.request(upgrade_request(upgrade=asked))
    assert (resp.status, resp.body) == (502, b"")
    assert "Upgrade" not in resp.headers
    # The backend connection is closed; the client's stays with the server and goes on.
    assert closed_by_proxy(backend.next().bs)
    resp = client.request(get("/next"))
    assert (resp.status, resp.body) == (200, b"ok")
    lines = proxy.request_lines()
    assert lines[:3] == [BEGIN, END, f"http: proxy error: {error}"], lines
    assert sum(ln.startswith("http: proxy error") for ln in lines) == 1, lines


def test_an_upload_parked_in_files_is_cleared_when_the_tunnel_ends(proxies, upgrade_backend,
                                                                    tmp_path):
    # A form whose file is too large to keep in memory: the captured body and the file go to
    # the temporary directory while the request is handled. A take-over must not keep them:
    # once the tunnel has ended at the latest, they are gone.
    spill_dir = tmp_path / "spill"
    spill_dir.mkdir()
    seen = []

    def answer():
        seen.extend(p.name for p in spill_dir.iterdir())
        return answer_101(b"Connection: Upgrade\r\nUpgrade: websocket\r\n")

    backend = upgrade_backend(answer)
    proxy = proxies.start(backend=backend.url, env={"TMPDIR": str(spill_dir)})
    boundary = "tunnelUploadBoundary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"upload\"; "
            f"filename=\"data.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n"
            ).encode() + b"d" * (33 << 20) + f"\r\n--{boundary}--\r\n".encode()
    client = proxy.client(timeout=GUARD)
    client.send(get("/ws", method="POST", extra=(
        f"Connection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: {len(body)}\r\n"
        f"Content-Type: multipart/form-data; boundary={boundary}\r\n")) + body)
    peer = backend.next()
    assert peer.body == body
    assert client.bs.take_head().startswith(b"HTTP/1.1 101 ")
    bytes_pass_both_ways(client, peer)
    # Both were there while the backend answered: the check below is not vacuous.
    assert {name.split("-")[0] for name in seen} == {"capture", "multipart"}, seen

    client.close()
    assert closed_by_proxy(peer.bs)
    wait_no_connections(proxy)
    deadline = time.monotonic() + GUARD
    while any(spill_dir.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert list(spill_dir.iterdir()) == []
    assert proxy.request_lines() == [BEGIN, "[multiform] hello false", END]
