"""https backends that choose HTTP/2, end to end: nginx with ssl and http2 behind the proxy, its
access log recording the protocol of every request it served. Downloads and uploads cross byte
for byte (100 MiB each way with the proxy's memory bounded), a gzip answer the proxy asked for
arrives inflated, many clients share a few backend connections, GOAWAY under load loses
nothing, an event stream goes through event by event, and nothing logs a proxy error.

The certificates are made by openssl at test time (test_https_backends.certs).
"""

from __future__ import annotations

import gzip
import hashlib
import http.client
import os
import shutil
import socket
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import BufferedSocket, Client, ThreadedServer, free_port, get, parse_head
from test_https_backends import (  # noqa: F401  (certs: a fixture)
    assert_download,
    certs,
    proxy_errors,
    start,
)

# A sanitized build holds far more memory for its own bookkeeping: `make test-asan`
# (SCREENPROXY_SANITIZED=1) only raises the ceiling.
PEAK_LIMIT_KIB = (1024 if os.environ.get("SCREENPROXY_SANITIZED") else 64) * 1024

NGINX_CONF = """
{user}
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  log_format h "$connection $server_protocol $request_length $status $uri";
  access_log {dir}/access.log h;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  keepalive_requests {keepalive_requests};
  client_max_body_size 0;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {certs}/good.pem;
    ssl_certificate_key {certs}/good.key;
    root {dir}/www;
    location / {{ }}
    location /up/ {{ dav_methods PUT; create_full_put_path on; }}
    location /post {{ return 200 "posted\\n"; }}
    location /text {{ gzip on; gzip_types text/plain; gzip_min_length 1; }}
    location /small {{ return 200 "small\\n"; }}
    location /events {{
      proxy_pass http://127.0.0.1:{events_port};
      proxy_http_version 1.1;
      proxy_buffering off;
    }}
  }}
}}
"""


class Nginx:
    def __init__(self, certs: Path, workdir: Path, keepalive_requests: int = 1000,
                 events_port: int = 9):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if not Path(nginx).exists():
            pytest.skip("nginx is not installed")
        self.dir = workdir
        (workdir / "www" / "text").mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        conf = workdir / "nginx.conf"
        user = "user root root;" if os.geteuid() == 0 else ""
        conf.write_text(NGINX_CONF.format(user=user, dir=workdir, port=self.port, certs=certs,
                                          keepalive_requests=keepalive_requests,
                                          events_port=events_port))
        self.proc = subprocess.Popen([nginx, "-c", str(conf), "-p", str(workdir)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(250):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("nginx did not start")

    @property
    def url(self) -> str:
        return f"https://localhost:{self.port}"

    def log(self) -> list[list[str]]:
        path = self.dir / "access.log"
        return [ln.split() for ln in path.read_text().splitlines()] if path.exists() else []

    def wait_log(self, predicate, timeout: float = 10.0) -> list[list[str]]:
        """The log once predicate holds for it (nginx writes a line when a request is over,
        which may be after its response)."""
        deadline = time.monotonic() + timeout
        while not predicate(log := self.log()) and time.monotonic() < deadline:
            time.sleep(0.05)
        return log

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def nginx_h2(certs, tmp_path):
    n = Nginx(certs, tmp_path)
    yield n
    n.stop()


def peak_rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_bodies_and_gzip_cross_http2(proxies, certs, nginx_h2):
    d = nginx_h2.dir
    data = os.urandom(1 << 20) * 8  # 8 MiB
    (d / "www" / "big.bin").write_bytes(data)
    text = ("line of text %d\n" * 5000 % tuple(range(5000))).encode()
    (d / "www" / "text" / "a.txt").write_bytes(text)
    proxy = start(proxies, certs, nginx_h2.url)
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=60)

    conn.request("GET", "/big.bin", headers={"Accept-Encoding": "identity"})
    resp = conn.getresponse()
    assert resp.status == 200
    body = resp.read()
    assert hashlib.sha256(body).digest() == hashlib.sha256(data).digest()

    upload = os.urandom(3 << 20)
    conn.request("POST", "/post", body=upload, headers={"Content-Type": "application/octet-stream"})
    resp = conn.getresponse()
    assert (resp.status, resp.read()) == (200, b"posted\n")

    # No Accept-Encoding from the client: the proxy asks for gzip and inflates the answer.
    conn.request("GET", "/text/a.txt")
    resp = conn.getresponse()
    got = resp.read()
    assert resp.status == 200
    assert resp.getheader("Content-Encoding") is None
    assert got == text
    # A client that asks for gzip itself gets the backend's encoding as it is.
    conn.request("GET", "/text/a.txt", headers={"Accept-Encoding": "gzip"})
    resp = conn.getresponse()
    assert resp.getheader("Content-Encoding") == "gzip"
    assert gzip.decompress(resp.read()) == text

    conn.request("GET", "/missing")
    resp = conn.getresponse()
    resp.read()
    assert resp.status == 404
    assert [e[1] for e in nginx_h2.wait_log(lambda lg: len(lg) >= 5)] == ["HTTP/2.0"] * 5
    assert proxy_errors(proxy) == []


def test_many_clients_share_the_backend_connections(proxies, certs, nginx_h2):
    d = nginx_h2.dir
    (d / "www" / "small.txt").write_bytes(b"small\n")
    proxy = start(proxies, certs, nginx_h2.url)
    results: list[tuple[int, bytes]] = []
    lock = threading.Lock()

    def client() -> None:
        conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
        for _ in range(20):
            conn.request("GET", "/small.txt")
            resp = conn.getresponse()
            item = (resp.status, resp.read())
            with lock:
                results.append(item)
        conn.close()

    threads = [threading.Thread(target=client) for _ in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert results == [(200, b"small\n")] * 400
    log = nginx_h2.wait_log(lambda lg: len(lg) >= 400)
    assert len(log) == 400 and all(e[1:] == ["HTTP/2.0", e[2], "200", "/small.txt"] for e in log)
    assert proxy_errors(proxy) == []


def test_concurrent_requests_share_h2_connections(proxies, certs, nginx_h2):
    proxy = start(proxies, certs, nginx_h2.url)
    barrier = threading.Barrier(200, timeout=30)

    def one(i: int):
        c = Client(proxy.port, timeout=30)
        try:
            barrier.wait()
            resp = c.request(get(f"/small?i={i}"))
            return resp.status, resp.body
        finally:
            c.close()

    with ThreadPoolExecutor(max_workers=200) as pool:
        results = list(pool.map(one, range(200)))
    assert results == [(200, b"small\n")] * 200
    log = nginx_h2.wait_log(lambda lg: len(lg) >= 200)
    assert len(log) == 200
    assert {entry[1] for entry in log} == {"HTTP/2.0"}
    # One connection per event loop of the proxy (one per core it may run on, unless the suite
    # sets the count), and another only where one holds as many streams as the backend allows
    # (128 for nginx): 200 requests take at most two more.
    loops = int(os.environ.get("SCREENPROXY_LOOPS") or len(os.sched_getaffinity(0)))
    assert len({entry[0] for entry in log}) <= loops + 2, log


def test_100_mib_each_way_byte_for_byte_with_bounded_memory(proxies, certs, nginx_h2):
    data = os.urandom(1 << 20) * 100
    (nginx_h2.dir / "www" / "big.bin").write_bytes(data)
    proxy = start(proxies, certs, nginx_h2.url)
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=120)
    assert_download(conn, "/big.bin", data)

    def pieces():
        for i in range(0, len(data), 1 << 20):
            yield data[i:i + (1 << 20)]

    # The backend stores what it receives (WebDAV PUT).
    conn.request("PUT", "/up/big.bin", body=pieces(),
                 headers={"Content-Type": "application/octet-stream",
                          "Content-Length": str(len(data))})
    resp = conn.getresponse()
    resp.read()
    assert resp.status == 201
    stored = nginx_h2.dir / "www" / "up" / "big.bin"
    assert hashlib.sha256(stored.read_bytes()).digest() == hashlib.sha256(data).digest()
    nginx_h2.wait_log(lambda lg: len(lg) >= 2)
    assert {e[1] for e in nginx_h2.log()} == {"HTTP/2.0"}
    assert peak_rss_kib(proxy.proc.pid) < PEAK_LIMIT_KIB


def test_goaway_under_load_loses_no_request(proxies, certs, tmp_path):
    # nginx ends an HTTP/2 connection with GOAWAY after this many requests on it.
    nginx = Nginx(certs, tmp_path, keepalive_requests=25)
    try:
        proxy = start(proxies, certs, nginx.url)

        def client(k: int):
            c = Client(proxy.port, timeout=30)
            try:
                return [c.request(get(f"/small?c={k}&n={n}")).status for n in range(30)]
            finally:
                c.close()

        with ThreadPoolExecutor(max_workers=20) as pool:
            statuses = [s for batch in pool.map(client, range(20)) for s in batch]
        assert statuses == [200] * 600
        log = nginx.wait_log(lambda lg: len(lg) >= 600)
        assert len(log) == 600
        # Connections were ended by the backend many times over.
        assert len({e[0] for e in log}) >= 600 // 25
        assert not any(ln.startswith("http: proxy error") for ln in proxy.request_lines())
    finally:
        nginx.stop()


class EventSource(ThreadedServer):
    """An HTTP/1.1 event stream behind nginx: the next event goes out only once the test says
    the client has read the one before."""

    EVENTS = [b"data: one\n\n", b"data: two\n\n", b"data: three\n\n"]

    def __init__(self):
        self.next = [threading.Event() for _ in self.EVENTS]
        super().__init__()

    def _serve(self, sock):
        bs = BufferedSocket(sock)
        try:
            bs.take_head()
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         b"Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")
            for event, go in zip(self.EVENTS, self.next):
                if not go.wait(20):
                    return
                sock.sendall(b"%x\r\n%s\r\n" % (len(event), event))
            sock.sendall(b"0\r\n\r\n")
        except OSError:
            pass


def test_event_stream_over_h2_arrives_event_by_event(proxies, certs, tmp_path):
    source = EventSource()
    nginx = Nginx(certs, tmp_path, events_port=int(source.url.rsplit(":", 1)[1]))
    try:
        proxy = start(proxies, certs, nginx.url)
        c = Client(proxy.port, timeout=10)
        c.send(get("/events", extra="Accept: text/event-stream\r\n"))
        source.next[0].set()
        start_line, fields = parse_head(c.bs.take_head())
        assert start_line.startswith("HTTP/1.1 200")
        got = b""
        for i, event in enumerate(EventSource.EVENTS):
            if i > 0:
                source.next[i].set()
            while event not in got:
                # Chunked towards the client: the event is inside the chunk that carries it.
                got += c.bs.take_line()
        assert {e[1] for e in nginx.wait_log(lambda lg: len(lg) >= 1)} == {"HTTP/2.0"}
    finally:
        nginx.stop()
        source.close()
