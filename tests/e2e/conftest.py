"""Shared fixtures for the end-to-end tests.

The proxy binary runs as a black box between a raw-socket client and a scripted backend. The
backend records the exact bytes of every request it receives, per connection, and answers with
scripted bytes, so a test can assert what the client got, what the backend got and what the
diagnostic log says.

The binary is taken from SCREENPROXY_BIN (set by `make e2e`), else from build/release or
build/debug of this tree.
"""

from __future__ import annotations

import datetime
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
DEFAULT_BACKEND = "http://127.0.0.1:8000"

# Each physical log line starts with this prefix; a line without it continues the previous entry
# (a logged value held a line feed).
LOG_PREFIX = re.compile(rb"^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) ")

BEGIN = "-------begin---------"
END = "-------end---------"


def proxy_binary() -> Path:
    env = os.environ.get("SCREENPROXY_BIN")
    if env:
        path = Path(env)
        if not path.is_file():
            pytest.fail(f"SCREENPROXY_BIN={env} does not exist", pytrace=False)
        return path
    for preset in ("release", "debug"):
        path = REPO_ROOT / "build" / preset / "screenproxy"
        if path.is_file():
            return path
    pytest.fail("no screenproxy binary: run `make e2e` or set SCREENPROXY_BIN", pytrace=False)


# Read by the proxy selection; the tests set them only where they mean to.
PROXY_VARIABLES = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                   "no_proxy", "REQUEST_METHOD")


def clean_environment() -> dict:
    return {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --------------------------------------------------------------------------------------------
# HTTP/1 message reading, shared by the backend (requests) and the client (responses).


class Closed(Exception):
    """The peer closed the connection before a whole message arrived."""


class BufferedSocket:
    """A socket with a read buffer; reads raise socket.timeout after the socket's timeout."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buf = b""
        self.eof = False

    def fill(self) -> bool:
        """Reads more bytes into the buffer; returns False at the end of the stream."""
        if self.eof:
            return False
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def take(self, n: int) -> bytes:
        while len(self.buf) < n:
            if not self.fill():
                raise Closed(self.buf)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def take_line(self) -> bytes:
        """Returns one line including its CRLF (or bare LF)."""
        while b"\n" not in self.buf:
            if not self.fill():
                raise Closed(self.buf)
        i = self.buf.index(b"\n") + 1
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def take_head(self) -> bytes:
        """Returns everything up to and including the empty line that ends a head."""
        while True:
            i = self.buf.find(b"\r\n\r\n")
            if i >= 0:
                out, self.buf = self.buf[: i + 4], self.buf[i + 4 :]
                return out
            if not self.fill():
                raise Closed(self.buf)

    def take_rest(self) -> bytes:
        while self.fill():
            pass
        out, self.buf = self.buf, b""
        return out


def parse_head(head: bytes):
    """Splits a head into its start line and (name, value) pairs, both as str (latin-1)."""
    lines = head.decode("latin-1").split("\r\n")
    start, fields = lines[0], []
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        fields.append((name, value.strip(" \t")))
    return start, fields


def read_chunked(bs: BufferedSocket) -> tuple[bytes, bytes, list]:
    """Reads a chunked body; returns (raw bytes, decoded body, trailer fields)."""
    raw, body = b"", b""
    while True:
        line = bs.take_line()
        raw += line
        size = int(line.split(b";")[0].strip(), 16)
        if size == 0:
            break
        data = bs.take(size + 2)
        raw += data
        body += data[:size]
    trailers = []
    while True:
        line = bs.take_line()
        raw += line
        if line in (b"\r\n", b"\n"):
            break
        name, _, value = line.decode("latin-1").partition(":")
        trailers.append((name, value.strip()))
    return raw, body, trailers


class Headers:
    """Ordered header fields with case-insensitive lookup."""

    def __init__(self, fields):
        self.fields = list(fields)

    def get_all(self, name: str) -> list[str]:
        return [v for n, v in self.fields if n.lower() == name.lower()]

    def get(self, name: str, default=None):
        values = self.get_all(name)
        return values[0] if values else default

    def __contains__(self, name: str) -> bool:
        return bool(self.get_all(name))

    def names(self) -> list[str]:
        return [n for n, _ in self.fields]

    def __repr__(self):
        return f"Headers({self.fields!r})"


@dataclass
class Response:
    raw: bytes
    status_line: str
    version: str
    status: int
    reason: str
    headers: Headers
    body: bytes
    chunked: bool = False
    trailers: list = field(default_factory=list)


def read_response(bs: BufferedSocket, head_request: bool = False) -> Response:
    head = bs.take_head()
    start, fields = parse_head(head)
    version, _, rest = start.partition(" ")
    code, _, reason = rest.partition(" ")
    status = int(code)
    headers = Headers(fields)
    raw, body, chunked, trailers = head, b"", False, []
    if head_request or 100 <= status < 200 or status in (204, 304):
        pass
    elif "chunked" in ",".join(headers.get_all("Transfer-Encoding")).lower():
        chunk_raw, body, trailers = read_chunked(bs)
        raw += chunk_raw
        chunked = True
    elif "Content-Length" in headers:
        body = bs.take(int(headers.get("Content-Length")))
        raw += body
    else:
        body = bs.take_rest()
        raw += body
    return Response(raw, start, version, status, reason, headers, body, chunked, trailers)


# --------------------------------------------------------------------------------------------
# The client side.


class Client:
    """A raw-socket HTTP client for one connection to the proxy."""

    def __init__(self, port: int, host: str = "127.0.0.1", timeout: float = 5.0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.create_connection((host, port), timeout=timeout)
        assert self.sock.family == family
        self.bs = BufferedSocket(self.sock)

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def response(self, head_request: bool = False, skip_interim: bool = True) -> Response:
        """Reads the next response; informational (1xx) ones are skipped unless asked for."""
        while True:
            resp = read_response(self.bs, head_request)
            if not (skip_interim and 100 <= resp.status < 200 and resp.status != 101):
                return resp

    def request(self, data: bytes, head_request: bool = False) -> Response:
        self.send(data)
        return self.response(head_request)

    def read_until_close(self) -> bytes:
        return self.bs.take_rest()

    def closed_within(self, seconds: float) -> bool:
        """True when the proxy closes the connection within the time, with nothing more sent;
        fails when bytes arrive instead."""
        self.sock.settimeout(seconds)
        try:
            extra = self.bs.take_rest()
        except socket.timeout:
            return False
        assert extra == b"", f"unexpected bytes before close: {extra[:200]!r}"
        return True

    def nothing_within(self, seconds: float) -> bytes:
        """Returns whatever arrives within the time (b"" for silence) without waiting for
        close."""
        self.sock.settimeout(seconds)
        try:
            self.bs.fill()
        except socket.timeout:
            pass
        out, self.bs.buf = self.bs.buf, b""
        return out

    def close(self) -> None:
        self.sock.close()


def get(path: str, host: str = "a", extra: str = "", version: str = "HTTP/1.1",
        method: str = "GET") -> bytes:
    """Builds a bodiless request head."""
    return f"{method} {path} {version}\r\nHost: {host}\r\n{extra}\r\n".encode("latin-1")


# --------------------------------------------------------------------------------------------
# The scripted backend.


DEFAULT_RESPONSE = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok"


@dataclass
class BackendRequest:
    raw: bytes          # the exact bytes received: head, then the body as framed
    head: bytes
    method: str
    target: str
    version: str
    headers: Headers
    body: bytes         # after de-chunking
    chunked: bool
    trailers: list
    conn: "BackendConn"
    index: int          # position on its connection, from 0

    def header_lines(self) -> list[str]:
        return self.head.decode("latin-1").split("\r\n")[1:-2]


class BackendConn:
    def __init__(self, backend: "Backend", sock: socket.socket, cid: int):
        self.backend = backend
        self.sock = sock
        self.id = cid
        self.requests: list[BackendRequest] = []
        self.partial = b""           # bytes of a request cut off by the end of the connection
        self.closed = threading.Event()  # the proxy closed its side (or the connection died)

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def close(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


# A handler gets the request and its connection; it returns the bytes to send, or None when it
# answered (or closed) by itself. It may block, e.g. on a threading.Event of the test.
Handler = Callable[[BackendRequest, BackendConn], Optional[bytes]]


class ThreadedServer:
    """A raw listener on 127.0.0.1 that serves every accepted connection on a thread of its own
    with self._serve(sock); close() ends the listener and shuts every connection down."""

    def __init__(self, backlog: int = 16):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(backlog)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.socks: list[socket.socket] = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.socks.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock: socket.socket):
        raise NotImplementedError

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept thread (see Backend.close)
        except OSError:
            pass
        self.listener.close()
        for s in self.socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Backend:
    """A recording HTTP/1.1 server on 127.0.0.1, one thread per connection."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.conns: list[BackendConn] = []
        self.handler: Handler = lambda req, conn: DEFAULT_RESPONSE
        self.send_100_continue = True
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.stopping = False
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()

    # -- test side ---------------------------------------------------------------------------

    def respond(self, data: bytes) -> None:
        """Answers every request with the same bytes."""
        self.handler = lambda req, conn: data

    def script(self, *responses) -> None:
        """Answers the requests in turn with the given bytes (or handlers); then the default."""
        queue = list(responses)

        def handler(req, conn):
            item = queue.pop(0) if queue else DEFAULT_RESPONSE
            return item(req, conn) if callable(item) else item

        self.handler = handler

    @property
    def requests(self) -> list[BackendRequest]:
        with self.lock:
            return [r for c in self.conns for r in c.requests]

    def wait_requests(self, n: int, timeout: float = 5.0) -> list[BackendRequest]:
        deadline = time.monotonic() + timeout
        with self.changed:
            while sum(len(c.requests) for c in self.conns) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.changed.wait(left)
        return self.requests

    def reset(self) -> None:
        with self.lock:
            for c in self.conns:
                c.requests.clear()
                c.partial = b""

    def close(self) -> None:
        self.stopping = True
        # Shut the listener down before closing it: that wakes the accept thread, which a close
        # alone leaves waiting, to take a later listener's connections once the descriptor's
        # number is given to it.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.listener.close()
        except OSError:
            pass
        for c in list(self.conns):
            c.close()

    # -- server side -------------------------------------------------------------------------

    def _accept_loop(self):
        while not self.stopping:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                conn = BackendConn(self, sock, len(self.conns))
                self.conns.append(conn)
                self.changed.notify_all()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: BackendConn):
        bs = BufferedSocket(conn.sock)
        try:
            while True:
                try:
                    req = self._read_request(bs, conn)
                except Closed as e:
                    conn.partial = e.args[0] if e.args else b""
                    return
                with self.lock:
                    conn.requests.append(req)
                    self.changed.notify_all()
                reply = self.handler(req, conn)
                if reply is not None:
                    conn.send(reply)
        except OSError:
            return
        finally:
            conn.closed.set()
            conn.close()
            with self.lock:
                self.changed.notify_all()

    def _read_request(self, bs: BufferedSocket, conn: BackendConn) -> BackendRequest:
        head = bs.take_head()
        start, fields = parse_head(head)
        method, target, version = (start.split(" ", 2) + ["", ""])[:3]
        headers = Headers(fields)
        raw, body, chunked, trailers = head, b"", False, []
        expect = headers.get("Expect", "").lower() == "100-continue"
        if "chunked" in ",".join(headers.get_all("Transfer-Encoding")).lower():
            if expect and self.send_100_continue:
                conn.send(b"HTTP/1.1 100 Continue\r\n\r\n")
            try:
                chunk_raw, body, trailers = read_chunked(bs)
            except Closed as e:
                raise Closed(head + (e.args[0] if e.args else b""))
            raw += chunk_raw
            chunked = True
        elif "Content-Length" in headers:
            n = int(headers.get("Content-Length"))
            if n and expect and self.send_100_continue:
                conn.send(b"HTTP/1.1 100 Continue\r\n\r\n")
            try:
                body = bs.take(n)
            except Closed as e:
                raise Closed(head + (e.args[0] if e.args else b""))
            raw += body
        return BackendRequest(raw, head, method, target, version, headers, body, chunked,
                              trailers, conn, len(conn.requests))


# --------------------------------------------------------------------------------------------
# The proxy process.


@dataclass
class LogLine:
    stamp: datetime.datetime
    text: str


class Proxy:
    """One running screenproxy process; its standard error goes to a file."""

    def __init__(self, binary: Path, args: list[str], port: Optional[int], workdir: Path,
                 env: Optional[dict] = None, prefix: Optional[list[str]] = None):
        self.port = port
        self.args = args
        self.log_path = Path(tempfile.mkstemp(prefix="screenproxy-", suffix=".log",
                                              dir=workdir)[1])
        self._log_file = open(self.log_path, "wb")
        # A prefix (e.g. a command that sets up a namespace) must exec the binary in the same
        # process, so that the PID stays the binary's.
        self.proc = subprocess.Popen((prefix or []) + [str(binary)] + args,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._log_file,
                                     env={**clean_environment(), **(env or {})})

    def wait_ready(self, timeout: float = 10.0) -> bool:
        """Waits until the port accepts; False when the process ended first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.01)
        raise AssertionError(f"proxy did not accept on port {self.port}: {self.log_bytes()!r}")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()  # by PID: Popen.kill signals exactly this child
        self.proc.wait(timeout=10)
        self._log_file.close()

    def tcp_sockets(self) -> list[tuple[int, str]]:
        """(local port, state) of every TCP socket the process holds; states as in
        /proc/net/tcp ("0A" listen, "01" established, "08" close-wait, ...)."""
        return process_tcp_sockets(self.proc.pid)

    def client(self, host: str = "127.0.0.1", timeout: float = 5.0) -> Client:
        return Client(self.port, host, timeout)

    # -- the diagnostic log ------------------------------------------------------------------

    def log_bytes(self) -> bytes:
        return self.log_path.read_bytes()

    def log_entries(self, allow_continuation: bool = False) -> list[LogLine]:
        """Parses the log. Each physical line must start with the date and time; with
        allow_continuation a line without them continues the previous entry (after a "\\n")."""
        entries: list[LogLine] = []
        data = self.log_bytes()
        if data and not data.endswith(b"\n"):
            # A line is written in one write(2), so a torn line means a line still being
            # written: ignore it.
            data = data[: data.rfind(b"\n") + 1]
        for raw in data.split(b"\n")[:-1]:
            m = LOG_PREFIX.match(raw)
            if m:
                stamp = datetime.datetime(*(int(g) for g in m.groups()))
                entries.append(LogLine(stamp, raw[m.end():].decode("utf-8", "surrogateescape")))
            else:
                assert allow_continuation and entries, f"log line without date and time: {raw!r}"
                entries[-1].text += "\n" + raw.decode("utf-8", "surrogateescape")
        return entries

    def lines(self, allow_continuation: bool = False) -> list[str]:
        """The messages of the log, date and time stripped, once the log has stopped growing: the
        proxy writes the lines of a turn of its event loop when the turn ends, which may be just
        after the answer reached the client."""
        self.wait_log_settled()
        return [e.text for e in self.log_entries(allow_continuation)]

    def wait_log_settled(self, quiet: float = 0.02, timeout: float = 2.0) -> None:
        deadline = time.monotonic() + timeout
        size = self.log_path.stat().st_size
        while time.monotonic() < deadline:
            time.sleep(quiet)
            now = self.log_path.stat().st_size
            if now == size:
                return
            size = now

    def request_lines(self, allow_continuation: bool = False) -> list[str]:
        """The messages after the start-up line."""
        lines = self.lines(allow_continuation)
        assert lines and lines[0].startswith("Listening on :"), lines
        return lines[1:]

    def wait_lines(self, predicate: Callable[[list[str]], bool], timeout: float = 5.0):
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines(allow_continuation=True)
            if predicate(lines) or time.monotonic() > deadline:
                return lines
            time.sleep(0.02)


def process_tcp_sockets(pid: int) -> list[tuple[int, str]]:
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for row in f.read().splitlines()[1:]:
                cols = row.split()
                if cols[9] in inodes:
                    found.append((int(cols[1].rsplit(":", 1)[1], 16), cols[3]))
    return found


class ProxyFactory:
    def __init__(self, binary: Path, workdir: Path):
        self.binary = binary
        self.workdir = workdir
        self.procs: list[Proxy] = []

    def start(self, backend: Optional[str] = None, extra_args: Optional[list[str]] = None,
              wait: bool = True, env: Optional[dict] = None,
              prefix: Optional[list[str]] = None) -> Proxy:
        """Starts the proxy on a free port with -port and -backend (when given), and waits until
        it accepts. Retries on another port when the chosen one was taken meanwhile."""
        for _ in range(5):
            port = free_port()
            args = ["-port", str(port)]
            if backend is not None:
                args += ["-backend", backend]
            args += extra_args or []
            proxy = Proxy(self.binary, args, port, self.workdir, env, prefix)
            self.procs.append(proxy)
            if not wait or proxy.wait_ready():
                return proxy
            proxy.stop()
            if b"address already in use" not in proxy.log_bytes():
                raise AssertionError(f"proxy exited at start: {proxy.log_bytes()!r}")
        raise AssertionError("could not find a free port")

    def spawn(self, args: list[str], port: Optional[int] = None) -> Proxy:
        """Starts the binary with exactly these arguments; when a port is given, waits until it
        accepts there or the process ends."""
        proxy = Proxy(self.binary, args, port, self.workdir)
        self.procs.append(proxy)
        if port is not None:
            proxy.wait_ready()
        return proxy

    def run(self, args: list[str], argv0: Optional[str] = None, timeout: float = 10.0,
            env: Optional[dict] = None):
        """Runs the binary to its end; returns (exit status, standard error)."""
        argv = [argv0 or str(self.binary)] + args
        done = subprocess.run(argv, executable=str(self.binary), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                              env={**clean_environment(), **(env or {})})
        return done.returncode, done.stderr

    def stop_all(self) -> None:
        for p in self.procs:
            p.stop()
            try:
                p.log_path.unlink()
            except OSError:
                pass


@pytest.fixture(scope="session")
def binary() -> Path:
    return proxy_binary()


@pytest.fixture
def proxies(binary, tmp_path):
    factory = ProxyFactory(binary, tmp_path)
    yield factory
    factory.stop_all()


@pytest.fixture
def backend():
    b = Backend()
    yield b
    b.close()


@pytest.fixture
def proxy(proxies, backend) -> Proxy:
    """The proxy in front of a fresh scripted backend."""
    return proxies.start(backend=backend.url)


@pytest.fixture
def client(proxy):
    c = proxy.client()
    yield c
    c.close()


@pytest.fixture(scope="session")
def screened_apps(binary, tmp_path_factory):
    """Real applications (tests/e2e/apps), each started once with a proxy of its own in front."""
    from harness.apps import ScreenedApps

    workdir = tmp_path_factory.mktemp("apps")
    apps = ScreenedApps(ProxyFactory(binary, workdir), workdir)
    yield apps
    apps.stop_all()


def pytest_terminal_summary(terminalreporter):
    """Prints the framing corpus score when it ran."""
    import sys
    module = sys.modules.get("test_framing_corpus")
    results = getattr(module, "RESULTS", None)
    if results:
        # Keyed by (case, mode): one score per way of grading.
        for mode in sorted({m for _, m in results}):
            graded = {c: ok for (c, m), ok in results.items() if m == mode}
            failed = sorted(c for c, ok in graded.items() if not ok)
            terminalreporter.write_line(
                f"HTTP/1 framing corpus ({mode}): {sum(graded.values())}/{len(graded)} cases "
                "passed" + (f"; failing: {', '.join(failed)}" if failed else ""))
