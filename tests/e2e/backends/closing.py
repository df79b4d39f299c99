"""Backends that close their connections, run in processes of their own.

Every backend answers a request with one line that proves which request it got and that its body
arrived whole: "<method> <target> <body length> <sha1 of the body>\\n" (see `answer`).

- `application`: a WSGI application (run under gunicorn's sync workers, which close after every
  answer).
- `python3 closing.py http10 PORT`: the standard library's threading HTTP server, HTTP/1.0 style
  (closes after every answer).
- `python3 closing.py idle PORT`: keep-alive answers; a connection idle for 1 ms is closed.
- `python3 closing.py reset PORT`: keep-alive answers, each followed at once by a reset.
"""

from __future__ import annotations

import hashlib
import selectors
import socket
import struct
import sys
import time


def answer(method: str, target: str, body: bytes) -> bytes:
    return f"{method} {target} {len(body)} {hashlib.sha1(body).hexdigest()}\n".encode()


def application(environ, start_response):
    length = int(environ.get("CONTENT_LENGTH") or 0)
    body = environ["wsgi.input"].read(length) if length else b""
    target = environ.get("RAW_URI") or environ["PATH_INFO"]
    out = answer(environ["REQUEST_METHOD"], target, body)
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(out)))])
    return [out]


def serve_http10(port: int) -> None:
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def _answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            out = answer(self.command, self.path, self.rfile.read(length))
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

        do_GET = do_POST = _answer

        def log_message(self, *args):
            pass

    class Server(ThreadingHTTPServer):
        # The default backlog of 5 would measure the kernel's SYN retries, not the proxy.
        request_queue_size = 1024
        daemon_threads = True

    Server(("127.0.0.1", port), Handler).serve_forever()


IDLE_CLOSE = 0.001


def take_request(buf: bytes):
    """Splits one whole request off the front of buf: ((method, target, body), rest), or None
    while it is incomplete."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = buf[:end].decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    start = end + 4
    if len(buf) < start + length:
        return None
    return (method, target, buf[start:start + length]), buf[start + length:]


def serve_keep_alive(port: int, reset: bool) -> None:
    """One thread, one poller. Answers with keep-alive; with reset, every connection is reset
    right behind its first answer (the send and the close are adjacent calls), else a connection
    left idle for 1 ms after an answer is closed."""
    sel = selectors.DefaultSelector()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1024)
    listener.setblocking(False)
    sel.register(listener, selectors.EVENT_READ)
    pending: dict[socket.socket, bytes] = {}
    idle_since: dict[socket.socket, float] = {}

    def drop(conn: socket.socket) -> None:
        sel.unregister(conn)
        pending.pop(conn, None)
        idle_since.pop(conn, None)
        conn.close()

    while True:
        timeout = None
        if idle_since:
            timeout = max(0.0, min(idle_since.values()) + IDLE_CLOSE - time.monotonic())
        for key, _ in sel.select(timeout):
            if key.fileobj is listener:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    continue
                if reset:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                pending[conn] = b""
                sel.register(conn, selectors.EVENT_READ)
                continue
            conn = key.fileobj
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                drop(conn)
                continue
            idle_since.pop(conn, None)
            buf = pending[conn] + data
            while (taken := take_request(buf)) is not None:
                req, buf = taken
                out = answer(*req)
                out = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (len(out), out))
                if reset:
                    # Nothing runs between the answer and the reset.
                    sel.unregister(conn)
                    pending.pop(conn)
                    conn.sendall(out)
                    conn.close()
                    break
                conn.sendall(out)
            if reset and taken is not None:
                continue
            pending[conn] = buf
            if not buf:
                idle_since[conn] = time.monotonic()
        now = time.monotonic()
        for conn, since in list(idle_since.items()):
            if now - since >= IDLE_CLOSE:
                drop(conn)


if __name__ == "__main__":
    kind, port_arg = sys.argv[1], int(sys.argv[2])
    if kind == "http10":
        serve_http10(port_arg)
    elif kind in ("idle", "reset"):
        serve_keep_alive(port_arg, reset=kind == "reset")
    else:
        sys.exit(f"unknown backend kind {kind}")
