#!/usr/bin/env python3
"""Soak run: screenproxy under a long mixed load, including clients and a backend that misbehave.

Starts a scripted backend and the proxy on loopback, then, for --seconds, runs --workers client
threads that each pick scenarios at random: keep-alive and pipelined GETs, blocked requests,
url-encoded, JSON (also chunked) and multipart bodies from a few bytes to a few MiB (so captures
and spill files go to disk), "Expect: 100-continue", malformed and oversized heads, clients that
stop or reset halfway through a body or leave while the backend is slow, and backend answers that
are chunked, gzip-compressed, cut short, closing, or large. Each scenario checks what the client
gets (status, and the body where the backend echoes what it received).

Every --cycle seconds the clients stop for a moment; with no client connected the proxy gives
memory back to the system, and the run samples its resident size, open descriptors, threads and
the files in its TMPDIR. It fails when the proxy ends, a scenario gets an unexpected answer, a
capture or spill file is left behind, descriptors or threads grow from one pause to the next, or
the resident size at the pauses grows by more than --rss-growth-mib from the first pause to the
last ones.

All servers listen on 127.0.0.1; every thread stops by itself at the deadline; the run ends only
the two processes it started (the proxy by its PID; the backend is a thread of this process).
"""
from __future__ import annotations

import argparse
import gzip
import hashlib
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path

# The end-to-end suite's socket reader and message parsing.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from conftest import (BufferedSocket, Closed, Headers, Response, parse_head,  # noqa: E402
                      read_chunked)
from conftest import read_response as read_one  # noqa: E402


def read_response(bs: BufferedSocket, head_request: bool = False) -> Response:
    """The final response, after any informational ones."""
    while True:
        resp = read_one(bs, head_request)
        if not 100 <= resp.status < 200:
            return resp


def read_body(bs: BufferedSocket, fields: Headers) -> bytes:
    if "chunked" in (fields.get("Transfer-Encoding") or "").lower():
        return read_chunked(bs)[1]
    return bs.take(int(fields.get("Content-Length") or 0))


# --------------------------------------------------------------------------------------------
# The backend: one thread per connection, keep-alive, answers by path.

BIG = bytes(random.Random(7).randrange(256) for _ in range(1 << 16)) * 16  # 1 MiB
GZIP_PLAIN = b"compressed answer " * 500


class Backend:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self) -> None:
        self.stopping = True
        self.sock.close()

    def _accept(self) -> None:
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        conn.settimeout(30)
        bs = BufferedSocket(conn)
        try:
            while not self.stopping:
                start, pairs = parse_head(bs.take_head())
                fields = Headers(pairs)
                method, target = start.split(" ")[0], start.split(" ")[1]
                if (fields.get("Expect") or "").lower() == "100-continue":
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                body = read_body(bs, fields)
                if not self._answer(conn, method, target.split("?")[0], fields, body):
                    break
        except (Closed, OSError, ValueError):
            pass
        finally:
            conn.close()

    @staticmethod
    def _answer(conn, method, path, fields, body) -> bool:
        """Answers one request; False when the connection must close."""
        def send(status, payload, extra=""):
            conn.sendall(f"HTTP/1.1 {status} X\r\nContent-Length: {len(payload)}\r\n{extra}\r\n"
                         .encode() + payload)
        if path == "/echo":
            digest = hashlib.sha256(body).hexdigest()
            send(200, f"{len(body)} {digest}\n".encode())
        elif path == "/chunked":
            out = b"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n"
            for i in range(5):
                part = f"part {i}\n".encode()
                out += f"{len(part):x}\r\n".encode() + part + b"\r\n"
            conn.sendall(out + b"0\r\n\r\n")
        elif path == "/slow":
            time.sleep(0.2)
            send(200, b"slow\n")
        elif path == "/cut":
            conn.sendall(b"HTTP/1.1 200 X\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
            return False
        elif path == "/close":
            send(200, b"bye\n", "Connection: close\r\n")
            return False
        elif path == "/gzip":
            if "gzip" in (fields.get("Accept-Encoding") or ""):
                send(200, gzip.compress(GZIP_PLAIN), "Content-Encoding: gzip\r\n")
            else:
                send(200, GZIP_PLAIN)
        elif path == "/big":
            send(200, BIG)
        elif method == "HEAD":
            conn.sendall(b"HTTP/1.1 200 X\r\nContent-Length: 3\r\n\r\n")
        else:
            send(200, b"ok\n")
        return True


# --------------------------------------------------------------------------------------------
# The clients' scenarios. Each returns None when all went as expected, else a description.

BOUNDARY = "soakboundary7MA4YWxkTrZu0gW"


def multipart(parts) -> bytes:
    out = b""
    for name, filename, data in parts:
        disp = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        out += f"--{BOUNDARY}\r\nContent-Disposition: {disp}\r\n\r\n".encode() + data + b"\r\n"
    return out + f"--{BOUNDARY}--\r\n".encode()


class Client:
    def __init__(self, port: int, rng: random.Random):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.r = BufferedSocket(self.sock)
        self.rng = rng

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def request(self, data: bytes, head_request: bool = False) -> Response:
        self.send(data)
        return read_response(self.r, head_request)

    def close(self, reset: bool = False) -> None:
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


def post(path: str, ctype: str, body: bytes, extra: str = "") -> bytes:
    return (f"POST {path} HTTP/1.1\r\nHost: soak\r\nContent-Type: {ctype}\r\n"
            f"Content-Length: {len(body)}\r\n{extra}\r\n").encode() + body


def expect(resp: Response, status: int, body: bytes | None = None) -> str | None:
    if resp.status != status:
        return f"status {resp.status}, wanted {status}: {resp.body[:200]!r}"
    if body is not None and resp.body != body:
        return f"body {resp.body[:120]!r}, wanted {body[:120]!r}"
    return None


def echoed(body: bytes) -> bytes:
    return f"{len(body)} {hashlib.sha256(body).hexdigest()}\n".encode()


def sizes(rng: random.Random) -> int:
    # Mostly small; now and then beyond the 1 MiB held in memory, so captures go to disk.
    return rng.choice([0, 10, 1000, 30000, 200000, (1 << 20) + rng.randrange(1 << 20)])


def s_get_keepalive(c: Client) -> str | None:
    for _ in range(c.rng.randrange(1, 6)):
        err = expect(c.request(b"GET /ok?q=hello+world&page=2 HTTP/1.1\r\nHost: soak\r\n\r\n"),
                     200, b"ok\n")
        if err:
            return err
    return None


def s_pipelined(c: Client) -> str | None:
    c.send(b"GET /ok?a=1 HTTP/1.1\r\nHost: soak\r\n\r\nHEAD /ok HTTP/1.1\r\nHost: soak\r\n\r\n"
           b"GET /chunked HTTP/1.1\r\nHost: soak\r\n\r\n")
    first = read_response(c.r)
    second = read_response(c.r, head_request=True)
    third = read_response(c.r)
    return (expect(first, 200, b"ok\n") or expect(second, 200, b"")
            or expect(third, 200, b"".join(f"part {i}\n".encode() for i in range(5))))


def s_blocked_query(c: Client) -> str | None:
    return expect(c.request(b"GET /ok?q=select+*+from+users HTTP/1.1\r\nHost: soak\r\n\r\n"),
                  403, b"Forbidden\n")


def s_form(c: Client) -> str | None:
    attack = c.rng.random() < 0.3
    value = "1;cat+/etc/passwd" if attack else "x" * sizes(c.rng)
    body = f"a=hello&b={value}&c=%41".encode()
    resp = c.request(post("/echo", "application/x-www-form-urlencoded", body))
    return expect(resp, 403) if attack else expect(resp, 200, echoed(body))


def s_json(c: Client) -> str | None:
    attack = c.rng.random() < 0.3
    doc = {"a": "hello", "nested": {"deep": [1, 2, {"x": "select * from users"}]},
           "pad": "y" * sizes(c.rng), "b": "select * from users" if attack else "world"}
    body = json.dumps(doc).encode()
    if c.rng.random() < 0.3:  # the same document, chunked
        raw = (b"POST /echo HTTP/1.1\r\nHost: soak\r\nContent-Type: application/json\r\n"
               b"Transfer-Encoding: chunked\r\n\r\n")
        for i in range(0, len(body), 70000):
            piece = body[i:i + 70000]
            raw += f"{len(piece):x}\r\n".encode() + piece + b"\r\n"
        resp = c.request(raw + b"0\r\n\r\n")
    else:
        resp = c.request(post("/echo", "application/json", body))
    return expect(resp, 403) if attack else expect(resp, 200, echoed(body))


def s_multipart(c: Client) -> str | None:
    kind = c.rng.randrange(3)
    filename = "shell.php" if kind == 0 else "notes.txt"
    text = b"select * from users" if kind == 1 else b"plain words"
    body = multipart([("t", None, text), ("f", filename, os.urandom(sizes(c.rng)))])
    resp = c.request(post("/echo", f"multipart/form-data; boundary={BOUNDARY}", body))
    return expect(resp, 403) if kind != 2 else expect(resp, 200, echoed(body))


def s_expect_continue(c: Client) -> str | None:
    body = b"a=hello&b=" + b"z" * 5000
    c.send(f"POST /echo HTTP/1.1\r\nHost: soak\r\nContent-Type: application/x-www-form-urlencoded"
           f"\r\nContent-Length: {len(body)}\r\nExpect: 100-continue\r\n\r\n".encode())
    start, _ = parse_head(c.r.take_head())
    if " 100 " not in start + " ":
        return f"wanted 100 Continue first, got {start!r}"
    c.send(body)
    return expect(read_response(c.r), 200, echoed(body))


# The clients that give up halfway expect nothing; what they may break shows at the pauses (a
# crash, a descriptor, memory or a capture file not given back).
def s_abort_body(c: Client) -> str | None:
    ctype = c.rng.choice(["application/json", "application/x-www-form-urlencoded",
                          f"multipart/form-data; boundary={BOUNDARY}", "text/plain"])
    c.send(f"POST /echo HTTP/1.1\r\nHost: soak\r\nContent-Type: {ctype}\r\n"
           f"Content-Length: 3000000\r\n\r\n".encode() + b"{" + b"a" * c.rng.randrange(200000))
    time.sleep(c.rng.random() * 0.02)
    c.close(reset=c.rng.random() < 0.5)
    return None


def s_leave_slow(c: Client) -> str | None:
    c.send(b"GET /slow HTTP/1.1\r\nHost: soak\r\n\r\n")
    time.sleep(c.rng.random() * 0.1)
    c.close(reset=c.rng.random() < 0.5)
    return None


def s_malformed(c: Client) -> str | None:
    case = c.rng.randrange(4)
    if case == 0:
        data, wanted = b"GARBAGE\r\n\r\n", 400
    elif case == 1:
        data, wanted = (b"GET /ok HTTP/1.1\r\nHost: soak\r\nX-Big: " + b"a" * (1 << 20)
                        + b"b" * 8192 + b"\r\n\r\n"), 431
    elif case == 2:
        data, wanted = (b"POST /echo HTTP/1.1\r\nHost: soak\r\nTransfer-Encoding: gzip, chunked"
                        b"\r\n\r\n0\r\n\r\n"), 501
    else:
        data, wanted = (b"POST /echo HTTP/1.1\r\nHost: soak\r\nContent-Length: 3\r\n"
                        b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"), 400
    try:
        c.send(data)
        resp = read_response(c.r)
    except (Closed, OSError) as e:
        if case == 1:
            # The proxy stops reading an oversized head after its answer, and waits only so
            # long for the rest; a client slower than that may see the connection reset.
            return None
        return f"malformed case {case}: no answer ({e!r})"
    return expect(resp, wanted)


def s_backend_cut(c: Client) -> str | None:
    c.send(b"GET /cut HTTP/1.1\r\nHost: soak\r\n\r\n")
    start, _ = parse_head(c.r.take_head())
    rest = c.r.take_rest()  # the proxy closes the connection after what the backend sent
    if " 200 " not in start or len(rest) > 100000:
        return f"cut answer: {start!r}, {len(rest)} bytes"
    return None


def s_backend_close(c: Client) -> str | None:
    return expect(c.request(b"GET /close HTTP/1.1\r\nHost: soak\r\n\r\n"), 200, b"bye\n")


def s_gzip(c: Client) -> str | None:
    return expect(c.request(b"GET /gzip HTTP/1.1\r\nHost: soak\r\n\r\n"), 200, GZIP_PLAIN)


def s_big(c: Client) -> str | None:
    return expect(c.request(b"GET /big HTTP/1.1\r\nHost: soak\r\n\r\n"), 200, BIG)


SCENARIOS = [
    (s_get_keepalive, 30), (s_pipelined, 5), (s_blocked_query, 10), (s_form, 10), (s_json, 10),
    (s_multipart, 6), (s_expect_continue, 3), (s_abort_body, 4), (s_leave_slow, 3),
    (s_malformed, 3), (s_backend_cut, 2), (s_backend_close, 3), (s_gzip, 3), (s_big, 2),
]


# --------------------------------------------------------------------------------------------
# The run.


def proc_sample(pid: int, tmpdir: Path) -> dict:
    status = Path(f"/proc/{pid}/status").read_text()
    get = lambda key: int(next(l for l in status.splitlines() if l.startswith(key)).split()[1])
    return {"rss_kib": get("VmRSS:"), "hwm_kib": get("VmHWM:"), "threads": get("Threads:"),
            "fds": len(os.listdir(f"/proc/{pid}/fd")), "tmp_files": len(os.listdir(tmpdir))}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--workers", type=int, default=12)
    ap.add_argument("--cycle", type=float, default=60, help="seconds of load between pauses")
    ap.add_argument("--rss-growth-mib", type=float, default=4.0)
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="screenproxy-soak-"))
    tmpdir = work / "tmp"
    tmpdir.mkdir()
    backend = Backend()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    log_path = work / "stderr.log"
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(tmpdir)}
    for key in ("SCREENPROXY_LOOPS", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    with open(log_path, "wb") as log:
        proxy = subprocess.Popen([args.binary, "-port", str(port), "-backend",
                                  f"http://127.0.0.1:{backend.port}"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                                 env=env)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if proxy.poll() is not None:
                print("proxy ended at start-up:", log_path.read_bytes()[-2000:])
                return 1
            time.sleep(0.02)

    deadline = time.monotonic() + args.seconds
    running = threading.Event()
    running.set()
    stop = threading.Event()
    busy = [0]
    busy_lock = threading.Lock()
    counts: Counter = Counter()
    failures: list[str] = []
    fail_lock = threading.Lock()
    names = [f for f, _ in SCENARIOS]
    weights = [w for _, w in SCENARIOS]

    def worker(seed: int) -> None:
        rng = random.Random(seed)
        while not stop.is_set():
            running.wait(1)
            with busy_lock:  # a pause that has begun lets no scenario start
                if not running.is_set() or stop.is_set():
                    continue
                busy[0] += 1
            scenario = rng.choices(names, weights)[0]
            try:
                c = Client(port, rng)
                try:
                    err = scenario(c)
                finally:
                    c.close()
            except (Closed, OSError, ValueError) as e:
                err = f"{type(e).__name__}: {e}"
            finally:
                with busy_lock:
                    busy[0] -= 1
            with fail_lock:
                counts[scenario.__name__] += 1
                if err:
                    counts["failed"] += 1
                    if len(failures) < 30:
                        failures.append(f"{scenario.__name__}: {err}")

    threads = [threading.Thread(target=worker, args=(i,), daemon=True)
               for i in range(args.workers)]
    for t in threads:
        t.start()

    samples: list[dict] = []
    peak_rss = 0
    started = time.monotonic()
    next_pause = started + min(args.cycle, args.seconds / 2)
    ok = True
    while True:
        now = time.monotonic()
        if proxy.poll() is not None:
            print(f"FAIL: the proxy ended (exit status {proxy.returncode}) after "
                  f"{now - started:.0f} s")
            ok = False
            break
        peak_rss = max(peak_rss, proc_sample(proxy.pid, tmpdir)["rss_kib"])
        if now >= next_pause or now >= deadline:
            with busy_lock:
                running.clear()
            while busy[0] > 0 and time.monotonic() < now + 60:
                time.sleep(0.05)
            time.sleep(1.5)  # the proxy gives memory back 50 ms after its last client leaves
            s = proc_sample(proxy.pid, tmpdir)
            s.update(t=round(time.monotonic() - started), requests=sum(
                v for k, v in counts.items() if k != "failed"))
            samples.append(s)
            print(f"pause at {s['t']:5d} s: rss {s['rss_kib'] / 1024:6.1f} MiB, fds {s['fds']}, "
                  f"threads {s['threads']}, tmp files {s['tmp_files']}, "
                  f"scenarios {s['requests']}, failed {counts['failed']}", flush=True)
            if now >= deadline:
                break
            next_pause = time.monotonic() + args.cycle
            running.set()
        time.sleep(0.25)
    stop.set()
    running.set()
    for t in threads:
        t.join(timeout=60)

    alive = proxy.poll() is None
    if alive:
        try:
            c = Client(port, random.Random(0))
            err = expect(c.request(b"GET /ok HTTP/1.1\r\nHost: soak\r\n\r\n"), 200, b"ok\n")
            c.close()
        except (Closed, OSError) as e:
            err = repr(e)
        if err:
            print("FAIL: the proxy does not answer after the run:", err)
            ok = False
        proxy.kill()
    proxy.wait(timeout=10)
    backend.close()

    print("scenarios:", ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    peak_rss = max([peak_rss] + [s["hwm_kib"] for s in samples])
    print(f"peak resident size: {peak_rss / 1024:.1f} MiB")
    if failures:
        ok = False
        print(f"FAIL: {counts['failed']} scenarios got unexpected answers; the first ones:")
        for f in failures:
            print("  ", f)
    if samples:
        if any(s["tmp_files"] for s in samples):
            ok = False
            print("FAIL: files left in the proxy's TMPDIR at a pause:",
                  [s["tmp_files"] for s in samples])
        first = samples[0]
        if any(s["fds"] > first["fds"] + 2 for s in samples[1:]):
            ok = False  # up to 2 more: idle backend connections the pool may keep
            print("FAIL: open descriptors grew:", [s["fds"] for s in samples])
        if any(s["threads"] != first["threads"] for s in samples):
            ok = False
            print("FAIL: thread count changed:", [s["threads"] for s in samples])
        if len(samples) >= 3:
            tail = samples[len(samples) * 2 // 3:]
            growth = (sum(s["rss_kib"] for s in tail) / len(tail) - first["rss_kib"]) / 1024
            sizes_mib = " ".join(f"{s['rss_kib'] / 1024:.1f}" for s in samples)
            print(f"resident size at the pauses (MiB): {sizes_mib}; "
                  f"growth first -> last third {growth:+.1f} MiB")
            if growth > args.rss_growth_mib:
                ok = False
                print(f"FAIL: resident size grew by more than {args.rss_growth_mib} MiB")
    if ok and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("work directory (proxy log, TMPDIR):", work)
    print("soak:", "passed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
