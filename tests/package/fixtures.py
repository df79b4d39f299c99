"""Backends, certificates and clients for the package and image tests (install_test.sh,
image_test.sh). Python's standard library and the openssl command only; everything on loopback.

    fixtures.py certs DIR                  a test CA (ca.pem) and a certificate for localhost and
                                           127.0.0.1 signed by it (leaf.pem, leaf.key)
    fixtures.py backend PORT [CERTS]       a web application: its answer names the path, the
                                           body's length and whether it came over TLS (with
                                           CERTS/leaf.pem); /slow answers after SLOW_SECONDS
    fixtures.py check URL [tls] [upload]   a pass (200 with the backend's answer; tls: the backend
                                           saw TLS) and a block (403); upload: a 3 MiB JSON body
                                           (over the 1 MiB held in memory) forwarded whole
    fixtures.py status URL STATUS          a harmless request gets STATUS
    fixtures.py during URL -- COMMAND...   runs COMMAND while a slow request is in flight and new
                                           connections are opened one after another; fails if
                                           one is refused or gets anything but its answer
"""

from __future__ import annotations

import http.client
import json
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit

SLOW_SECONDS = 4.0


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certs(d: Path) -> None:
    d.mkdir(parents=True, exist_ok=True)

    def run(cmd: str) -> None:
        subprocess.run(cmd, shell=True, cwd=d, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=screenproxy-package-test-ca")
    run("openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost")
    (d / "leaf.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem "
        "-days 2 -extfile leaf.ext")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/slow"):
            time.sleep(SLOW_SECONDS)
        length = int(self.headers.get("Content-Length") or 0)
        received = len(self.rfile.read(length))
        reply = json.dumps({"path": self.path, "received_bytes": received,
                            "tls": isinstance(self.connection, ssl.SSLSocket)})
        body = reply.encode() + b"\n"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_GET


def serve(port: int, certs: Path | None) -> None:
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    if certs:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certs / "leaf.pem", certs / "leaf.key")
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


def get(url: str, timeout: float = 10.0) -> tuple[int, bytes]:
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def wait_serving(url: str, seconds: float = 20.0) -> None:
    deadline = time.monotonic() + seconds
    while True:
        try:
            get(url + "/?q=ready", timeout=5)
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def check(url: str, tls: bool = False, upload: bool = False) -> None:
    wait_serving(url)
    status, body = get(url + "/index.html?q=hello")
    assert status == 200 and json.loads(body)["path"] == "/index.html?q=hello", (status, body)
    assert json.loads(body)["tls"] or not tls, body
    status, body = get(url + "/index.html?q=select%20*%20from%20users")
    assert status == 403, (status, body)
    done = "pass 200" + (" (the backend over TLS)" if tls else "") + ", block 403"
    if upload:
        big = json.dumps({"note": "x" * (3 << 20)}).encode()
        req = urllib.request.Request(url + "/upload", data=big,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=20) as r:
            got = r.status, json.loads(r.read())
        assert got[0] == 200 and got[1]["received_bytes"] == len(big), got
        done += ", a 3 MiB body forwarded whole"
    print(f"fixtures: {url}: {done}")


def during(url: str, command: list[str]) -> None:
    """COMMAND runs while a request is in flight and connections keep arriving: the slow request
    must get its answer, and every connection made before, during and after the command must be
    accepted and answered. At most 4,000 connections, one every 10 ms, for the command's time and
    two seconds more (bounded by 120 s)."""
    host, port = urlsplit(url).hostname, urlsplit(url).port
    slow: dict = {}

    def slow_request():
        try:
            slow["answer"] = get(url + "/slow?q=upgrade", timeout=60)
        except OSError as e:
            slow["error"] = repr(e)

    wait_serving(url)
    t = threading.Thread(target=slow_request)
    t.start()
    time.sleep(0.5)  # the slow request has reached the backend

    failures: list[str] = []
    answered = 0
    stop = threading.Event()

    def connections():
        nonlocal answered
        for i in range(4000):
            if stop.is_set():
                return
            try:
                c = http.client.HTTPConnection(host, port, timeout=30)
                c.request("GET", f"/during?q={i}")
                r = c.getresponse()
                body = r.read()
                c.close()
                if r.status != 200 or json.loads(body)["path"] != f"/during?q={i}":
                    failures.append(f"{i}: {r.status} {body[:80]!r}")
                else:
                    answered += 1
            except (OSError, http.client.HTTPException, ValueError) as e:
                failures.append(f"{i}: {e!r}")
            time.sleep(0.01)

    c = threading.Thread(target=connections)
    c.start()
    started = time.monotonic()
    done = subprocess.run(command, timeout=120)
    took = time.monotonic() - started
    time.sleep(2)
    stop.set()
    c.join(60)
    t.join(60)
    print(f"fixtures: during `{' '.join(command)}` ({took:.1f} s, status {done.returncode}): "
          f"{answered} connections answered, {len(failures)} failed; the slow request: "
          f"{slow.get('answer', (None, b''))[0] or slow.get('error')}")
    assert done.returncode == 0, "the command failed"
    assert not failures, failures[:10]
    assert answered > 0
    status, body = slow.get("answer", (None, b""))
    assert status == 200 and json.loads(body)["path"] == "/slow?q=upgrade", slow


if __name__ == "__main__":
    verb = sys.argv[1]
    if verb == "certs":
        make_certs(Path(sys.argv[2]))
    elif verb == "backend":
        serve(int(sys.argv[2]), Path(sys.argv[3]) if len(sys.argv) > 3 else None)
    elif verb == "check":
        check(sys.argv[2], tls="tls" in sys.argv[3:], upload="upload" in sys.argv[3:])
    elif verb == "status":
        wait_serving(sys.argv[2])
        got = get(sys.argv[2] + "/?q=hello")
        assert got[0] == int(sys.argv[3]), got
        print(f"fixtures: {sys.argv[2]}: {got[0]}")
    elif verb == "during":
        assert sys.argv[3] == "--"
        during(sys.argv[2], sys.argv[4:])
    elif verb == "free-ports":
        ss = [socket.socket() for _ in range(int(sys.argv[2]))]
        for s in ss:
            s.bind(("127.0.0.1", 0))
        print(*[s.getsockname()[1] for s in ss])
    else:
        sys.exit(f"fixtures: unknown verb {verb}")
