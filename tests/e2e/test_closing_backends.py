"""Many concurrent clients in front of real backends that close their connections.

Each backend ends its connections in its own way: gunicorn's sync workers and PHP's built-in
server answer with "Connection: close", the standard library's HTTP server speaks HTTP/1.0,
nginx is set to one request per connection or to no keep-alive at all, one backend closes a
connection that has been idle for 1 ms, and one resets every connection right behind its answer.
Two hundred keep-alive clients send twenty GETs and POSTs each through the proxy; every request
must be answered 200 with the backend's own answer for it, and none may wait for a backend
connection that never comes.

Also: a chunked request body with bare LF line ends is refused at once; a dial that fails for want
of a descriptor says so; and a loop that cannot set up its poller for want of descriptors does not
take the proxy down.
"""

from __future__ import annotations

import asyncio
import os
import resource
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from conftest import Client, get
from test_outgoing_proxies import Daemon

BACKENDS_DIR = Path(__file__).resolve().parent / "backends"
sys.path.insert(0, str(BACKENDS_DIR))
from closing import answer  # noqa: E402

CLIENTS = 200
REQUESTS = 20
REQUEST_TIMEOUT = 10.0
# The whole load stops by itself after this, answered or not.
LOAD_DEADLINE = 60.0


def children(pid: int) -> list[tuple[int, str]]:
    """(PID, start time) of every child process of pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(entry), fields[19]))
    return found


class Service(Daemon):
    """A backend program with workers of its own. Asked to stop first, so that it ends its
    workers; a worker it leaves behind (PHP's do not follow their parent) is ended by its PID."""

    def stop(self) -> None:
        workers = children(self.proc.pid) if self.proc.poll() is None else []
        if self.proc.poll() is None:
            self.proc.terminate()  # by PID: exactly this child
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait(timeout=10)
        for pid, started in workers:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[19] != started:
                        continue  # the PID now names another process
                os.kill(pid, signal.SIGKILL)
            except (OSError, IndexError):
                pass


NGINX_CONF = """{user}
daemon off;
master_process on;
worker_processes 2;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 2048; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  {setting};
  server {{
    listen 127.0.0.1:{port} backlog=1024;
    location / {{ return 200 "$request_method $request_uri $content_length\\n"; }}
  }}
}}
"""

PHP_ROUTER = r"""<?php
$body = file_get_contents('php://input');
$out = $_SERVER['REQUEST_METHOD'] . ' ' . $_SERVER['REQUEST_URI'] . ' ' . strlen($body) . ' '
    . sha1($body) . "\n";
header('Content-Type: text/plain');
header('Content-Length: ' . strlen($out));
echo $out;
"""


def nginx_answer(method: str, target: str, body: bytes) -> bytes:
    """nginx reads and drops the body; its answer names the declared length."""
    return f"{method} {target} {len(body) if body else ''}\n".encode()


def start_nginx(workdir: Path, setting: str) -> Service:
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    conf = workdir / "nginx.conf"
    # Workers run as the user who runs the tests, so that they can use the test's directory.
    user = "user root root;" if os.geteuid() == 0 else ""

    def argv(port: int) -> list[str]:
        conf.write_text(NGINX_CONF.format(user=user, dir=workdir, port=port, setting=setting))
        return [nginx, "-c", str(conf), "-p", str(workdir)]

    return Service(nginx, argv, [], workdir)


def start_gunicorn(workdir: Path) -> Service:
    return Service("gunicorn", lambda port: [
        "gunicorn", "-w", "4", "-b", f"127.0.0.1:{port}", "--chdir", str(BACKENDS_DIR),
        "closing:application"], [], workdir)


def start_php(workdir: Path) -> Service:
    (workdir / "router.php").write_text(PHP_ROUTER)
    return Service("php", lambda port: [
        "php", "-S", f"127.0.0.1:{port}", "-t", str(workdir), str(workdir / "router.php")],
        ["env", "PHP_CLI_SERVER_WORKERS=4"], workdir)


def start_python(workdir: Path, kind: str) -> Service:
    return Service("python3", lambda port: [
        sys.executable, str(BACKENDS_DIR / "closing.py"), kind, str(port)], [], workdir)


# name: (how to start it, the answer it gives, whether it ends kept-alive connections on its own)
BACKENDS = {
    "gunicorn-sync": (start_gunicorn, answer, False),
    "php-builtin": (start_php, answer, False),
    "python-http10": (lambda d: start_python(d, "http10"), answer, False),
    "nginx-keepalive-requests-1": (lambda d: start_nginx(d, "keepalive_requests 1"),
                                   nginx_answer, False),
    "nginx-keepalive-timeout-0": (lambda d: start_nginx(d, "keepalive_timeout 0"),
                                  nginx_answer, False),
    "idle-close-1ms": (lambda d: start_python(d, "idle"), answer, True),
    "reset-after-answer": (lambda d: start_python(d, "reset"), answer, True),
}


@pytest.fixture(scope="module", params=list(BACKENDS))
def closing_backend(request, tmp_path_factory):
    start, expected, closes_kept_alive = BACKENDS[request.param]
    service = start(tmp_path_factory.mktemp(request.param))
    yield f"http://127.0.0.1:{service.port}", expected, closes_kept_alive
    service.stop()


# --------------------------------------------------------------------------------------------
# The load: keep-alive clients on raw asyncio streams.


@dataclass
class Outcome:
    answered: int = 0
    lost: list = field(default_factory=list)    # (target, what happened)
    wrong: list = field(default_factory=list)   # (method, target, status, body)
    slowest: float = 0.0


async def read_answer(reader: asyncio.StreamReader) -> tuple[int, bytes]:
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    fields = {}
    for line in lines[1:]:
        if line:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
    if "chunked" in fields.get("transfer-encoding", "").lower():
        body = b""
        while True:
            size = int((await reader.readline()).split(b";")[0], 16)
            if size == 0:
                while (await reader.readline()) not in (b"\r\n", b""):
                    pass
                return status, body
            body += (await reader.readexactly(size + 2))[:size]
    return status, await reader.readexactly(int(fields.get("content-length", "0")))


def request_bytes(cid: int, i: int) -> tuple[str, str, bytes, bytes]:
    """The i-th request of client cid: GETs and POSTs in turn, bodies of 1-6 KB."""
    target = f"/c{cid}/r{i}"
    if i % 2 == 0:
        return "GET", target, b"", get(target)
    body = (f"client {cid} request {i};".encode() * 400)[: 1024 + (cid * 37 + i * 331) % 5120]
    head = (f"POST {target} HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    return "POST", target, body, head + body


async def one_client(port: int, cid: int, expected, out: Outcome) -> None:
    reader = writer = None
    try:
        for i in range(REQUESTS):
            method, target, body, data = request_bytes(cid, i)
            if writer is None:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            started = time.monotonic()
            try:
                writer.write(data)
                status, got = await asyncio.wait_for(read_answer(reader), REQUEST_TIMEOUT)
            except asyncio.TimeoutError:
                out.lost.append((target, f"no answer within {REQUEST_TIMEOUT:.0f} s"))
            except (asyncio.IncompleteReadError, ConnectionError) as e:
                out.lost.append((target, f"connection ended: {e!r}"))
            else:
                out.slowest = max(out.slowest, time.monotonic() - started)
                if status == 200 and got == expected(method, target, body):
                    out.answered += 1
                    continue
                out.wrong.append((method, target, status, got[:200]))
            # The connection is in an unknown state: go on with a fresh one.
            writer.close()
            writer = None
    finally:
        if writer is not None:
            writer.close()


async def load(port: int, expected) -> Outcome:
    out = Outcome()
    tasks = [asyncio.create_task(one_client(port, c, expected, out)) for c in range(CLIENTS)]
    done, pending = await asyncio.wait(tasks, timeout=LOAD_DEADLINE)
    for t in pending:
        t.cancel()
    for t in done:
        t.result()
    return out


def test_every_request_is_answered_behind_a_closing_backend(proxies, closing_backend):
    url, expected, closes_kept_alive = closing_backend
    proxy = proxies.start(backend=url)
    started = time.monotonic()
    out = asyncio.run(load(proxy.port, expected))
    took = time.monotonic() - started
    total = CLIENTS * REQUESTS
    unfinished = total - out.answered - len(out.lost) - len(out.wrong)
    # A backend that ends a kept-alive connection on its own may do so just as a request goes
    # out on it. A GET is sent again; a POST cannot be, and is answered 502 at once. Most POSTs
    # must still find a live connection: one that is looked at before it is used.
    crossed = [w for w in out.wrong if closes_kept_alive and w[0] == "POST" and w[2] == 502]
    wrong = [w for w in out.wrong if w not in crossed]
    errors = [ln for ln in proxy.request_lines() if ln.startswith("http: proxy error")]
    summary = (f"{out.answered} of {total} answered in {took:.1f} s; {len(out.lost)} lost "
               f"(e.g. {out.lost[:3]}), {len(wrong)} wrong (e.g. {wrong[:3]}), "
               f"{len(crossed)} POSTs crossed by the backend's close, {unfinished} unfinished, "
               f"slowest answer {out.slowest:.2f} s; proxy errors: {len(errors)} "
               f"(e.g. {errors[:3]})")
    assert (out.lost, wrong, unfinished, len(errors)) == ([], [], 0, len(crossed)), summary
    assert len(crossed) <= total // 2 // 4, summary


# --------------------------------------------------------------------------------------------


def test_chunked_body_with_bare_lf_line_ends_is_refused_at_once(proxy, backend, client):
    client.send(b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"5\nhello\n0\n\n")
    client.sock.settimeout(1.0)
    assert client.response().status == 400
    # Whatever reached the backend ends there: no request completes and no body byte arrives.
    time.sleep(0.1)
    assert all(c.closed.wait(1.0) for c in backend.conns)
    assert backend.requests == []
    assert b"hello" not in b"".join(c.partial for c in backend.conns)


def open_descriptors(pid: int) -> list[int]:
    return sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))


def limit_descriptors(pid: int, room: int) -> int:
    """Lets the process open `room` descriptors more than it holds now (the soft limit, which a
    test may raise again)."""
    limit = open_descriptors(pid)[-1] + 1 + room
    hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
    return limit


def serve_on_every_loop(proxy) -> None:
    """Has every event loop of the proxy serve a connection (each sets up its poller on its first
    one): connections go to the loops in turn, and there are fewer loops than threads."""
    threads = len(os.listdir(f"/proc/{proxy.proc.pid}/task"))
    clients = [proxy.client() for _ in range(threads)]
    for c in clients:
        assert c.request(get("/")).status == 200
        c.close()


def test_dial_without_a_free_descriptor_says_too_many_open_files(proxies, backend):
    # Every backend connection is closed after its answer: the pool keeps none.
    backend.respond(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
    proxy = proxies.start(backend=backend.url)
    serve_on_every_loop(proxy)
    backend.reset()
    pid = proxy.proc.pid
    time.sleep(0.1)
    limit = limit_descriptors(pid, 8)
    # Idle clients take the free descriptors until the table is full (a descriptor of a closing
    # connection may still be on its way out: go on until it is).
    clients: list[Client] = []
    try:
        while len(open_descriptors(pid)) < limit and len(clients) < 16:
            before = len(open_descriptors(pid))
            clients.append(Client(proxy.port, timeout=5.0))
            deadline = time.monotonic() + 0.5
            while len(open_descriptors(pid)) == before and time.monotonic() < deadline:
                time.sleep(0.005)
        assert len(open_descriptors(pid)) == limit, (limit, open_descriptors(pid))
        # The oldest client was accepted first; its request needs one descriptor more.
        resp = clients[0].request(get("/"))
        assert resp.status == 502
        errors = [ln for ln in proxy.request_lines() if ln.startswith("http: proxy error")]
        assert len(errors) == 1, errors
        assert "too many open files" in errors[0] and "operation canceled" not in errors[0], \
            errors
        assert backend.requests == []
    finally:
        for c in clients:
            c.close()


def test_a_loop_without_descriptors_for_its_poller_leaves_the_proxy_running(proxies, backend):
    proxy = proxies.start(backend=backend.url, env={"SCREENPROXY_LOOPS": "4"})
    pid = proxy.proc.pid
    # Too few descriptors for the pollers of the loops that have not served yet: accepting onto
    # them fails, and the proxy must wait for descriptors and go on.
    limit_descriptors(pid, 3)
    clients = []
    for _ in range(6):
        try:
            clients.append(Client(proxy.port, timeout=5.0))
        except ConnectionRefusedError:
            break
        time.sleep(0.05)
    for c in clients:
        c.close()
    assert proxy.proc.poll() is None, proxy.log_bytes()[-500:]
    hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    serve_on_every_loop(proxy)
