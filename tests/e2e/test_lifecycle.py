"""The proxy's stop and its listener: SIGTERM or SIGINT drains (no new connection, idle ones
closed at once, requests under way finished with "Connection: close", whatever is left closed at
the deadline, exit status 0, every log line written), a second signal ends at once, SIGHUP is
ignored, and a listening socket passed by a service manager (socket activation) is served and
survives a restart without a refused connection."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import (BEGIN, DEFAULT_RESPONSE, END, BufferedSocket, Client, clean_environment,
                      get, read_response)

# SCREENPROXY_DRAIN_SECONDS of the tests that reach the deadline.
DRAIN = 2
# How long the slow backend takes to answer; within DRAIN.
SLOW = 1.2
# A guard on every wait, so that a fault fails a test instead of hanging it.
GUARD = 10

UPLOAD = 1024 * 1024


class Scripted:
    """The backend's answers by target: /slow after SLOW seconds, /stuck never (until the test
    ends), /upload the size of the body it got, an Upgrade a 101 and then an echo of the
    tunnel's bytes; anything else at once."""

    def __init__(self, backend):
        self.stuck = threading.Event()
        backend.handler = self.answer

    def answer(self, req, conn):
        if req.target.startswith("/slow"):
            time.sleep(SLOW)
        elif req.target.startswith("/stuck"):
            self.stuck.wait(GUARD)
            return None
        elif req.target.startswith("/upload"):
            body = str(len(req.body)).encode()
            return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
        elif req.headers.get("Upgrade"):
            conn.send(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                      b"Upgrade: echo\r\n\r\n")
            conn.sock.settimeout(GUARD)
            try:
                while data := conn.sock.recv(65536):
                    conn.send(data)
            except OSError:
                pass
            return None
        return DEFAULT_RESPONSE


@pytest.fixture
def scripted(backend):
    s = Scripted(backend)
    yield s
    s.stuck.set()


def start(proxies, backend, **env):
    return proxies.start(backend=backend.url, env={k: str(v) for k, v in env.items()})


def refused(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:
        pass  # taken into the backlog just before the listener closed
    return False


def wait_refused(port: int) -> None:
    """Waits until the port refuses connections (the listener is closed)."""
    deadline = time.monotonic() + GUARD
    while not refused(port):
        assert time.monotonic() < deadline, "the listener still accepts"
        time.sleep(0.01)


def wait_screened(proxy, requests: int) -> None:
    """Waits until the log shows the end lines of that many screenings."""
    lines = proxy.wait_lines(lambda lines: lines.count(END) >= requests, timeout=GUARD)
    assert lines.count(END) == requests, lines


def ends(proxy) -> int:
    """The exit status once the process has ended (negative: the signal that ended it)."""
    return proxy.proc.wait(timeout=GUARD)


def open_tunnel(proxy) -> Client:
    c = proxy.client(timeout=GUARD)
    resp = c.request(get("/ws", extra="Connection: Upgrade\r\nUpgrade: echo\r\n"))
    assert resp.status == 101, resp.raw
    return c


def echoes(c: Client, data: bytes) -> bool:
    c.send(data)
    got = b""
    while len(got) < len(data):
        chunk = c.sock.recv(65536)
        if not chunk:
            return False
        got += chunk
    return got == data


def test_sigterm_finishes_requests_under_way_and_closes_the_rest_at_the_deadline(
        proxies, backend, scripted):
    proxy = start(proxies, backend, SCREENPROXY_DRAIN_SECONDS=DRAIN)
    idle = proxy.client()
    assert idle.request(get("/?q=idle")).status == 200
    fresh = proxy.client()  # connected, nothing sent
    tunnel = open_tunnel(proxy)
    assert echoes(tunnel, b"before")
    slow = proxy.client(timeout=GUARD)
    slow.send(get("/slow?q=slow"))
    stuck = proxy.client(timeout=GUARD)
    stuck.send(get("/stuck?q=stuck"))
    upload = proxy.client(timeout=GUARD)
    upload.send(f"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Type: application/octet-stream\r\n"
                f"Content-Length: {UPLOAD}\r\n\r\n".encode() + b"u" * (UPLOAD // 4))
    # Every request has been screened (and all but the upload forwarded) before the signal.
    wait_screened(proxy, 5)
    assert len(backend.wait_requests(4)) == 4

    signalled = time.monotonic()
    proxy.proc.send_signal(signal.SIGTERM)
    wait_refused(proxy.port)
    assert idle.closed_within(1)
    assert fresh.closed_within(1)
    # A tunnel goes on until the deadline.
    assert echoes(tunnel, b"during the drain")

    # The upload goes on, in pieces, and is answered in full.
    for _ in range(3):
        time.sleep(0.1)
        upload.send(b"u" * (UPLOAD // 4))
    for c, body in ((upload, str(UPLOAD).encode()), (slow, b"ok")):
        resp = c.response()
        assert (resp.status, resp.body) == (200, body)
        assert resp.headers.get("Connection") == "close"
        assert c.closed_within(1)
    assert time.monotonic() - signalled < DRAIN

    # At the deadline the tunnel and the request still waiting for its backend are closed.
    assert stuck.closed_within(GUARD)
    assert tunnel.closed_within(GUARD)
    elapsed = time.monotonic() - signalled
    assert DRAIN - 0.2 < elapsed < DRAIN + 1, elapsed
    assert ends(proxy) == 0
    lines = proxy.request_lines()
    for value in ("idle", "slow", "stuck"):
        assert f"[queryValues] {value} false" in lines
    assert lines.count(BEGIN) == lines.count(END) == 5


def test_an_upload_cut_at_the_deadline_leaves_no_capture_file(proxies, backend, tmp_path):
    spill = tmp_path / "spill"
    spill.mkdir()
    proxy = start(proxies, backend, SCREENPROXY_DRAIN_SECONDS=1, TMPDIR=spill)
    c = proxy.client(timeout=GUARD)
    # A multipart upload that stops half-way, past the part the screening holds in memory.
    c.send(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=B\r\n"
           b"Content-Length: %d\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"f\"; "
           b"filename=\"a.bin\"\r\n\r\n" % (4 << 20) + b"x" * (2 << 20))
    deadline = time.monotonic() + GUARD
    while not list(spill.iterdir()):
        assert time.monotonic() < deadline, "no capture file"
        time.sleep(0.01)
    proxy.proc.send_signal(signal.SIGTERM)
    assert c.closed_within(GUARD)
    assert ends(proxy) == 0
    assert list(spill.iterdir()) == []
    assert backend.requests == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_with_nothing_under_way_the_drain_ends_at_once(proxies, backend, sig):
    # The default deadline (30 s) is not waited for: idle connections close at once.
    proxy = start(proxies, backend)
    idle = [proxy.client() for _ in range(3)]
    for c in idle[:2]:
        assert c.request(get("/?q=x")).status == 200
    signalled = time.monotonic()
    proxy.proc.send_signal(sig)
    for c in idle:
        assert c.closed_within(1)
    assert ends(proxy) == 0
    assert time.monotonic() - signalled < 1
    assert proxy.request_lines() == [BEGIN, "[queryValues] x false", END] * 2


def test_a_second_signal_ends_the_process_at_once(proxies, backend, scripted):
    proxy = start(proxies, backend)
    done = proxy.client()
    assert done.request(get("/?q=answered")).status == 200
    stuck = proxy.client(timeout=GUARD)
    stuck.send(get("/stuck?q=stuck"))
    wait_screened(proxy, 2)
    proxy.proc.send_signal(signal.SIGTERM)
    wait_refused(proxy.port)
    signalled = time.monotonic()
    proxy.proc.send_signal(signal.SIGINT)
    assert ends(proxy) == -signal.SIGINT
    assert time.monotonic() - signalled < 1
    assert stuck.closed_within(1)
    assert proxy.request_lines() == [BEGIN, "[queryValues] answered false", END,
                                     BEGIN, "[queryValues] stuck false", END]


def test_sighup_is_ignored(proxies, backend):
    proxy = start(proxies, backend)
    kept = proxy.client()
    assert kept.request(get("/?q=a")).status == 200
    for _ in range(2):
        proxy.proc.send_signal(signal.SIGHUP)
    time.sleep(0.2)
    assert proxy.proc.poll() is None
    assert kept.request(get("/?q=b")).status == 200
    assert proxy.client().request(get("/?q=c")).status == 200
    proxy.proc.send_signal(signal.SIGTERM)
    assert ends(proxy) == 0


# --------------------------------------------------------------------------------------------
# Socket activation: the listener as a service manager passes it.

# Puts the descriptor given as the first argument at 3, sets LISTEN_FDS and LISTEN_PID (this
# process's, which the exec keeps) and runs the rest of the arguments.
LAUNCHER = """
import os, sys
fd = int(sys.argv[1])
if fd != 3:
    os.dup2(fd, 3)
    os.close(fd)
os.environ["LISTEN_FDS"] = sys.argv[2]
os.environ["LISTEN_PID"] = str(os.getpid())
os.execv(sys.argv[3], sys.argv[3:])
"""


class Activated:
    """The proxy started the way a service manager starts it, with the socket as descriptor 3;
    -port names a service that does not exist, so the proxy cannot have opened a listener of
    its own."""

    def __init__(self, binary, backend, sock, tmp_path, count="1", env=None):
        self.log_path = tmp_path / f"activated-{time.monotonic_ns()}.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [sys.executable, "-c", LAUNCHER, str(sock.fileno()), count, str(binary),
                 "-port", "no-such-service", "-backend", backend.url],
                pass_fds=[sock.fileno()], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=log, env={**clean_environment(), **(env or {})})

    def lines(self) -> list[str]:
        return [l.split(" ", 2)[2] for l in self.log_path.read_text().splitlines()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=GUARD)


@pytest.fixture
def activated(binary, tmp_path):
    started = []

    def make(backend, sock, **kw):
        a = Activated(binary, backend, sock, tmp_path, **kw)
        started.append(a)
        return a

    yield make
    for a in started:
        a.stop()


def listening_socket(family=socket.AF_INET, kind=socket.SOCK_STREAM):
    s = socket.socket(family, kind)
    s.bind(("127.0.0.1", 0))
    if kind == socket.SOCK_STREAM:
        s.listen(64)
    return s


def ask(port: int, target: str, timeout: float = GUARD):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(get(target))
        return read_response(BufferedSocket(s))


def test_a_passed_listener_is_served_and_a_restart_refuses_no_connection(
        activated, backend, scripted):
    sock = listening_socket()
    port = sock.getsockname()[1]
    first = activated(backend, sock)
    assert ask(port, "/?q=first").status == 200
    assert first.lines()[1] == (
        f"Serving the listening socket passed by the service manager (port {port})")

    # A restart: the old process drains while the socket, still open in the service manager
    # (here the test), keeps taking connections into its backlog for the new one.
    under_way = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
    under_way.sendall(get("/slow?q=under+way"))
    deadline = time.monotonic() + GUARD
    while "[queryValues] under way false" not in first.lines():
        assert time.monotonic() < deadline
        time.sleep(0.01)
    first.proc.send_signal(signal.SIGTERM)
    time.sleep(0.2)  # the old process has closed its copy of the listener
    answers = []
    waiting = threading.Thread(target=lambda: answers.append(ask(port, "/?q=during")))
    waiting.start()
    second = activated(backend, sock)
    waiting.join(GUARD)
    assert [r.status for r in answers] == [200]
    assert read_response(BufferedSocket(under_way)).status == 200
    assert first.proc.wait(timeout=GUARD) == 0
    assert "[queryValues] during false" in second.lines()
    assert "[queryValues] during false" not in first.lines()
    second.proc.send_signal(signal.SIGTERM)
    assert second.proc.wait(timeout=GUARD) == 0
    sock.close()


@pytest.mark.parametrize("kind, count, message", [
    ("udp", "1", "socket activation: descriptor 3: not a stream (TCP) socket"),
    ("unlistened", "1", "socket activation: descriptor 3: not a listening socket"),
    ("tcp", "2", 'socket activation: LISTEN_FDS "2": want exactly one listening socket'),
])
def test_a_passed_descriptor_that_cannot_serve_is_a_fatal_error(
        activated, backend, kind, count, message):
    if kind == "udp":
        sock = listening_socket(kind=socket.SOCK_DGRAM)
    elif kind == "unlistened":
        sock = socket.socket()
    else:
        sock = listening_socket()
    a = activated(backend, sock, count=count)
    assert a.proc.wait(timeout=GUARD) == 1
    assert a.lines() == [f"Listening on :no-such-service and proxying to {backend.url}", message]
    sock.close()
