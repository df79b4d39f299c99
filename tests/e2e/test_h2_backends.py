"""https backends that choose HTTP/2, end to end: nginx with ssl and http2 behind the proxy, its
access log recording the protocol of every request it served. Downloads and uploads cross
byte for byte, a gzip answer the proxy asked for arrives inflated, many clients share the
backend's connections, and nothing logs a proxy error.
The certificates are made by openssl at test time in a temporary directory.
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
from pathlib import Path

import pytest

from conftest import free_port

HOSTNAME = "localhost"

NGINX_CONF = """
{user}
worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 256; }}
http {{
  log_format proto '$server_protocol $request_method $uri $status';
  access_log {dir}/access.log proto;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  client_max_body_size 64m;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {dir}/b.pem;
    ssl_certificate_key {dir}/b.key;
    root {dir}/www;
    location / {{ }}
    location /post {{ return 200 "posted\\n"; }}
    location /text {{ gzip on; gzip_types text/plain; gzip_min_length 1; }}
  }}
}}
"""


def run(cmd: str, cwd: Path) -> None:
    subprocess.run(cmd, shell=True, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


@pytest.fixture
def nginx_h2(tmp_path):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not Path(nginx).exists():
        pytest.skip("nginx is not installed")
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=e2e-h2-ca", tmp_path)
    run("openssl req -newkey rsa:2048 -nodes -keyout b.key -out b.csr -subj /CN=b", tmp_path)
    (tmp_path / "b.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl x509 -req -in b.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out b.pem "
        "-days 2 -extfile b.ext", tmp_path)
    (tmp_path / "www").mkdir()
    (tmp_path / "www" / "text").mkdir()
    port = free_port()
    conf = tmp_path / "nginx.conf"
    # Workers run as the user who runs the tests, so that they can read the test's files.
    user = "user root root;" if os.geteuid() == 0 else ""
    conf.write_text(NGINX_CONF.format(user=user, dir=tmp_path, port=port))
    proc = subprocess.Popen([nginx, "-c", str(conf), "-p", str(tmp_path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        yield port, tmp_path
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def served(d: Path, n: int) -> list[str]:
    """The access log once it has n lines (nginx writes a line after the answer went out)."""
    lines: list[str] = []
    for _ in range(250):
        lines = (d / "access.log").read_text().splitlines() if (d / "access.log").exists() else []
        if len(lines) >= n:
            break
        time.sleep(0.02)
    return lines


def proxy_errors(proxy) -> list[str]:
    return [ln for ln in proxy.request_lines() if ln.startswith("http: proxy error: ")]


def test_bodies_and_gzip_cross_http2(proxies, nginx_h2):
    port, d = nginx_h2
    data = os.urandom(1 << 20) * 8  # 8 MiB
    (d / "www" / "big.bin").write_bytes(data)
    text = ("line of text %d\n" * 5000 % tuple(range(5000))).encode()
    (d / "www" / "text" / "a.txt").write_bytes(text)
    proxy = proxies.start(f"https://{HOSTNAME}:{port}", env={"SSL_CERT_FILE": str(d / "ca.pem")})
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
    assert [ln.split()[0] for ln in served(d, 5)] == ["HTTP/2.0"] * 5
    assert proxy_errors(proxy) == []


def test_many_clients_share_the_backend_connections(proxies, nginx_h2):
    port, d = nginx_h2
    (d / "www" / "small.txt").write_bytes(b"small\n")
    proxy = proxies.start(f"https://{HOSTNAME}:{port}", env={"SSL_CERT_FILE": str(d / "ca.pem")})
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
    lines = served(d, 400)
    assert len(lines) == 400 and all(ln.startswith("HTTP/2.0 GET /small.txt 200") for ln in lines)
    assert proxy_errors(proxy) == []
