"""https backends, end to end: TLS verified against a test CA given through SSL_CERT_FILE, the
connection reused across requests, bodies byte for byte both ways (a recording Python backend and
nginx with ssl), a protocol switch over TLS, and every refusal (a certificate for another name, a
self-signed one, a backend that speaks no TLS, one that never finishes its handshake) as a 502 with
exactly one proxy-error line that names the reason and the host.

The certificates are made by openssl at test time in a temporary directory.
"""

from __future__ import annotations

import hashlib
import http.client
import os
import shutil
import socket
import ssl
import subprocess
import time
from pathlib import Path

import pytest

from conftest import Backend, Client, ThreadedServer, free_port, get

HOSTNAME = "localhost"


def run(cmd: str, cwd: Path) -> None:
    subprocess.run(cmd, shell=True, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def certs(tmp_path_factory) -> Path:
    d = tmp_path_factory.mktemp("certs")
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=e2e-test-ca", d)
    for name, san in (("good", "DNS:localhost,DNS:backend.test,IP:127.0.0.1"), ("other", "DNS:other.test")):
        run(f"openssl req -newkey rsa:2048 -nodes -keyout {name}.key -out {name}.csr "
            f"-subj /CN={name}", d)
        (d / f"{name}.ext").write_text(f"subjectAltName={san}\n")
        run(f"openssl x509 -req -in {name}.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
            f"-out {name}.pem -days 2 -extfile {name}.ext", d)
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1", d)
    return d


def server_context(certs: Path, name: str) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs / f"{name}.pem", certs / f"{name}.key")
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


class TlsBackend(Backend):
    """The recording backend behind TLS; handshakes that fail are counted."""

    def __init__(self, ctx: ssl.SSLContext):
        self.ctx = ctx
        self.failed_handshakes = 0
        super().__init__()
        self.url = f"https://{HOSTNAME}:{self.port}"

    def _serve(self, conn):
        try:
            conn.sock = self.ctx.wrap_socket(conn.sock, server_side=True)
        except (OSError, ssl.SSLError):
            self.failed_handshakes += 1
            conn.closed.set()
            return
        super()._serve(conn)


@pytest.fixture
def tls_backend(certs):
    b = TlsBackend(server_context(certs, "good"))
    yield b
    b.close()


def start(proxies, certs, backend_url: str):
    return proxies.start(backend_url, env={"SSL_CERT_FILE": str(certs / "ca.pem")})


def proxy_errors(proxy) -> list[str]:
    return [ln for ln in proxy.request_lines() if ln.startswith("http: proxy error: ")]


def assert_download(conn, path: str, data: bytes) -> None:
    """GETs path on conn and checks that the body is data, read in 1 MiB pieces (never held
    whole)."""
    conn.request("GET", path, headers={"Accept-Encoding": "identity"})
    resp = conn.getresponse()
    assert resp.status == 200
    digest, size = hashlib.sha256(), 0
    while chunk := resp.read(1 << 20):
        digest.update(chunk)
        size += len(chunk)
    assert (size, digest.digest()) == (len(data), hashlib.sha256(data).digest())


def test_requests_reach_the_backend_over_one_verified_connection(proxies, certs, tls_backend):
    proxy = start(proxies, certs, tls_backend.url)
    c = Client(proxy.port)
    for i in range(3):
        resp = c.request(get(f"/r{i}?q=1", host="client.test"))
        assert (resp.status, resp.body) == (200, b"ok")
    post = c.request(b"POST /form HTTP/1.1\r\nHost: client.test\r\nContent-Length: 7\r\n"
                     b"Content-Type: text/plain\r\n\r\nabcdefg")
    assert post.status == 200
    reqs = tls_backend.wait_requests(4)
    assert [r.target for r in reqs] == ["/r0?q=1", "/r1?q=1", "/r2?q=1", "/form"]
    assert reqs[3].body == b"abcdefg"
    assert reqs[0].headers.get("Host") == "client.test"
    # One TLS connection carried them all.
    assert len({r.conn.id for r in reqs}) == 1
    assert proxy_errors(proxy) == []


def test_an_ip_address_is_verified_against_the_certificate(proxies, certs, tls_backend):
    proxy = start(proxies, certs, f"https://127.0.0.1:{tls_backend.port}")
    resp = Client(proxy.port).request(get("/ip"))
    assert resp.status == 200
    assert tls_backend.wait_requests(1)[0].target == "/ip"


def test_bodies_cross_tls_byte_for_byte(proxies, certs, tls_backend):
    """An 8 MiB upload, streamed chunked and with a length, is received whole; the backend
    answers with its digest and a 8 MiB body of its own, which arrives whole."""
    rng = os.urandom(1 << 20) * 8
    download = hashlib.sha256(rng).hexdigest().encode() + b"\n" + rng[::-1]

    def answer(req, conn):
        digest = hashlib.sha256(req.body).hexdigest().encode()
        body = digest + b"\n" + rng[::-1]
        return (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                + str(len(body)).encode() + b"\r\n\r\n" + body)

    tls_backend.handler = answer
    proxy = start(proxies, certs, tls_backend.url)
    c = Client(proxy.port, timeout=30)
    resp = c.request(b"PUT /up HTTP/1.1\r\nHost: a\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: " + str(len(rng)).encode() + b"\r\n\r\n" + rng)
    assert resp.status == 200 and resp.body == download
    chunks = b"".join(b"%x\r\n" % len(p) + p + b"\r\n"
                      for p in (rng[i:i + 300000] for i in range(0, len(rng), 300000)))
    resp = c.request(b"PUT /up2 HTTP/1.1\r\nHost: a\r\nContent-Type: application/octet-stream\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n")
    assert resp.status == 200 and resp.body == download


class NotTls(ThreadedServer):
    """Answers whatever comes with a plain HTTP 400, as a plain-HTTP server does."""

    def _serve(self, sock):
        try:
            sock.recv(4096)
            sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
            sock.close()
        except OSError:
            pass


class Silent(ThreadedServer):
    """Accepts and never says anything."""

    def _serve(self, sock):
        try:
            while sock.recv(4096):
                pass
        except OSError:
            pass


@pytest.mark.parametrize("case, expected", [
    ("other", "not accepted: hostname mismatch"),
    ("self", "not accepted: self-signed certificate"),
    ("plain", "tls: handshake with localhost:{port}: "),
])
def test_refused_backends_fail_with_one_line_naming_reason_and_host(proxies, certs, case,
                                                                    expected):
    if case == "plain":
        server = NotTls()
        port = int(server.url.rsplit(":", 1)[1])
    else:
        server = TlsBackend(server_context(certs, case))
        port = server.port
    try:
        proxy = start(proxies, certs, f"https://{HOSTNAME}:{port}")
        resp = Client(proxy.port).request(get("/x"))
        assert (resp.status, resp.body) == (502, b"")
        errors = proxy_errors(proxy)
        assert len(errors) == 1, proxy.request_lines()
        assert expected.format(port=port) in errors[0], errors
        if case != "plain":
            assert f"tls: certificate of {HOSTNAME}:{port} not accepted: " in errors[0]
    finally:
        server.close()


def test_a_handshake_that_never_ends_fails_after_its_limit(proxies, certs):
    server = Silent()
    port = int(server.url.rsplit(":", 1)[1])
    try:
        proxy = start(proxies, certs, f"https://{HOSTNAME}:{port}")
        c = Client(proxy.port, timeout=20)
        begun = time.monotonic()
        resp = c.request(get("/x"))
        took = time.monotonic() - begun
        assert (resp.status, resp.body) == (502, b"")
        assert 9 <= took < 15, took
        errors = proxy_errors(proxy)
        assert len(errors) == 1 and f"tls: handshake with {HOSTNAME}:{port} timed out" in errors[0]
    finally:
        server.close()


def test_protocol_switch_over_tls(proxies, certs):
    """A request that switches protocols goes to the https backend over HTTP/1.1 even when the
    backend prefers h2 (it is not offered for such a request), and its 101 hands the TLS
    connection to the tunnel: bytes cross it both ways, encrypted towards the backend."""
    ctx = server_context(certs, "good")
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    tls_backend = TlsBackend(ctx)
    alpn = []

    def switch(req, conn):
        alpn.append(conn.sock.selected_alpn_protocol())
        conn.send(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                  b"Upgrade: echo\r\n\r\n")
        while True:
            data = conn.sock.recv(65536)
            if not data:
                return None
            conn.sock.sendall(data.upper())

    tls_backend.handler = switch
    proxy = start(proxies, certs, tls_backend.url)
    c = Client(proxy.port)
    try:
        resp = c.request(get("/ws", extra="Connection: Upgrade\r\nUpgrade: echo\r\n"))
        assert resp.status == 101
        assert alpn == ["http/1.1"]
        for word in (b"hello", b"x" * 100000):
            c.send(word)
            assert c.bs.take(len(word)) == word.upper()
    finally:
        c.close()
        tls_backend.close()


NGINX_CONF = """
{user}
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {certs}/good.pem;
    ssl_certificate_key {certs}/good.key;
    root {dir}/www;
    location / {{ }}
  }}
}}
"""


@pytest.fixture
def nginx_tls(certs, tmp_path):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not Path(nginx).exists():
        pytest.skip("nginx is not installed")
    (tmp_path / "www").mkdir()
    port = free_port()
    conf = tmp_path / "nginx.conf"
    # Workers run as the user who runs the tests, so that they can read the test's files.
    user = "user root root;" if os.geteuid() == 0 else ""
    conf.write_text(NGINX_CONF.format(user=user, dir=tmp_path, port=port, certs=certs))
    proc = subprocess.Popen([nginx, "-c", str(conf), "-p", str(tmp_path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        yield port, tmp_path / "www"
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def test_large_download_from_nginx_over_tls(proxies, certs, nginx_tls):
    port, www = nginx_tls
    data = os.urandom(1 << 20) * 64  # 64 MiB
    (www / "big.bin").write_bytes(data)
    proxy = start(proxies, certs, f"https://{HOSTNAME}:{port}")
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=60)
    assert_download(conn, "/big.bin", data)
    # The connection carries on.
    conn.request("GET", "/missing")
    missing = conn.getresponse()
    missing.read()
    assert missing.status == 404
    assert proxy_errors(proxy) == []
