"""Replays the HTTP/1 framing corpus through the proxy to a recording backend.

Each case's bytes go to the proxy on one connection. Then:
1. the client reads until the proxy closes the connection or goes quiet (a short quiet time
   once every response an allowed outcome asks for has arrived, a longer one before);
2. if the connection is still open, the client shuts down its sending side and reads on until
   the proxy closes (an idle connection has no time limit, so a half-close is how a client
   gives up), collecting any late answer.
What the backend received as complete requests, the statuses of the proxy's responses and when
the connection closed are then compared with the case's allowed outcomes. Every case is graded
twice: as above, and without step 2, so that a case whose answer only a half-close brings out
(the proxy waiting for bytes that can never make the request valid) fails. A case without bytes
is a connection closed without a byte: its half-close is the case itself, sent in both ways.

The corpus lives in the shared data beside the repository (see its PROVENANCE.md); it mixes
GPL-licensed payloads with MIT ones, so it is read from there and not copied here.
"""

from __future__ import annotations

import base64
import concurrent.futures
import json
import os
import queue
import socket
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from conftest import REPO_ROOT, Backend, Headers, ProxyFactory, parse_head, proxy_binary

QUIET_SHORT = float(os.environ.get("CORPUS_QUIET_SHORT", "0.3"))
QUIET_LONG = float(os.environ.get("CORPUS_QUIET_LONG", "1.0"))
HALF_CLOSE_WAIT = 1.5
WORKERS = int(os.environ.get("CORPUS_WORKERS", "4"))


def corpus_path() -> Path | None:
    candidates = []
    if os.environ.get("SCREENPROXY_CORPORA"):
        candidates.append(Path(os.environ["SCREENPROXY_CORPORA"]))
    # CI: <clone>/../shared; a worktree under wt/ sits one level deeper.
    candidates += [REPO_ROOT.parent / "shared" / "corpora", REPO_ROOT.parent.parent / "shared" /
                   "corpora"]
    for c in candidates:
        path = c / "http1" / "cases.jsonl"
        if path.is_file():
            return path
    return None


CORPUS = corpus_path()
CASES = ([json.loads(line) for line in CORPUS.read_text().splitlines() if line.strip()]
         if CORPUS else [])

pytestmark = pytest.mark.skipif(
    CORPUS is None, reason="HTTP/1 corpus not found at ../shared/corpora/http1/cases.jsonl "
                           "(set SCREENPROXY_CORPORA)")

RESULTS: dict[tuple[str, str], bool] = {}


def case_bytes(case) -> bytes:
    data = base64.b64decode(case["raw_b64"])
    gen = case.get("generate")
    if gen:
        if "byte" in gen:
            fill = gen["byte"].encode("latin-1") * gen["count"]
        else:
            fill = "".join(gen["repeat"].replace("{i}", str(i))
                           for i in range(gen["count"])).encode("latin-1")
        data = data.replace(gen["placeholder"].encode("latin-1"), fill)
    return data


def skip_chunked(buf: bytes, pos: int):
    """Returns the position after a chunked body that starts at pos, or None if incomplete."""
    while True:
        eol = buf.find(b"\r\n", pos)
        if eol < 0:
            return None
        size = int(buf[pos:eol].split(b";")[0].strip() or b"0", 16)
        pos = eol + 2
        if size == 0:
            while True:
                eol = buf.find(b"\r\n", pos)
                if eol < 0:
                    return None
                line, pos = buf[pos:eol], eol + 2
                if not line:
                    return pos
        if len(buf) < pos + size + 2:
            return None
        pos += size + 2


def parse_responses(buf: bytes):
    """The statuses of the final responses whose heads are in buf, and of interim ones."""
    finals, interim, pos = [], [], 0
    while True:
        end = buf.find(b"\r\n\r\n", pos)
        if end < 0:
            if buf[pos:] and not buf[pos:].startswith(b"HTTP/"[:len(buf) - pos]):
                finals.append(f"garbage {buf[pos:pos + 40]!r}")
            return finals, interim
        start, fields = parse_head(buf[pos:end + 4])
        try:
            status = int(start.split(" ")[1])
        except (IndexError, ValueError):
            finals.append(f"garbage {start[:40]!r}")
            return finals, interim
        headers = Headers(fields)
        pos = end + 4
        if 100 <= status < 200 and status != 101:
            interim.append(status)
            continue
        finals.append(status)
        if status in (204, 304):
            continue
        if "chunked" in ",".join(headers.get_all("Transfer-Encoding")).lower():
            nxt = skip_chunked(buf, pos)
        elif "Content-Length" in headers:
            nxt = pos + int(headers.get("Content-Length"))
            nxt = nxt if nxt <= len(buf) else None
        else:
            nxt = None  # delimited by the close: the rest belongs to this response
        if nxt is None:
            return finals, interim
        pos = nxt


@dataclass
class Observed:
    finals: list = field(default_factory=list)   # statuses of final responses
    interim: list = field(default_factory=list)
    early: int = 0                 # how many final responses came before the client gave up
    closed_early: bool = False     # the proxy closed before the client gave up
    closed: bool = False           # the proxy closed at all
    backend: list = field(default_factory=list)  # (method, body length) of complete requests
    partial: list = field(default_factory=list)  # bytes of requests cut off at the backend

    def __str__(self):
        close = "closed" if self.closed_early else ("closed after half-close" if self.closed
                                                   else "left open")
        late = (f" ({len(self.finals) - self.early} after half-close)"
                if len(self.finals) > self.early else "")
        s = (f"client got {self.finals}{late} (interim {self.interim}), {close}; "
             f"backend got {self.backend}")
        if self.partial:
            s += f"; backend partial {[p[:80] for p in self.partial]}"
        return s


def needed_responses(case) -> int:
    need = 0
    for outcome in case["expect"]["allowed"]:
        if outcome["action"] == "accept":
            need = max(need, len(outcome["backend"]))
        elif outcome["action"] in ("reject", "answer"):
            need = max(need, 1)
    return need


MODES = ("half-close", "no-half-close")


def run_case(proxy_port: int, backend: Backend, case, half_close: bool = True) -> Observed:
    data = case_bytes(case)
    need = needed_responses(case)
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=5)

    def send():
        try:
            sock.sendall(data)
            if not data:
                sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    obs, buf = Observed(), b""
    last = time.monotonic()
    hard_deadline = last + 15
    while time.monotonic() < hard_deadline:
        finals, _ = parse_responses(buf)
        quiet = QUIET_SHORT if len(finals) >= need else QUIET_LONG
        left = quiet - (time.monotonic() - last)
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            chunk = b""
        if not chunk:
            obs.closed_early = obs.closed = True
            break
        buf += chunk
        last = time.monotonic()
    obs.early = len(parse_responses(buf)[0])
    if not obs.closed and half_close:
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        sock.settimeout(HALF_CLOSE_WAIT)
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    obs.closed = True
                    break
                buf += chunk
        except socket.timeout:
            pass
        except OSError:
            obs.closed = True
    sock.close()
    sender.join(5)
    obs.finals, obs.interim = parse_responses(buf)
    time.sleep(0.02)  # let the backend record a request that the proxy cut off
    with backend.lock:
        obs.backend = [(r.method, len(r.body)) for c in backend.conns for r in c.requests]
        obs.partial = [c.partial for c in backend.conns if c.partial]
    return obs


def matches(outcome, obs: Observed) -> bool:
    action = outcome["action"]
    if action in ("reject", "answer"):
        if obs.backend:
            return False
        allowed = outcome["status"]
        if obs.finals:
            return obs.finals[0] in allowed
        return action == "reject" and "close" in allowed and obs.closed
    if action == "wait":
        # Judged while the client was there: what follows its half-close is the proxy giving
        # up on a client that has gone.
        return not obs.backend and not obs.early and not obs.closed_early
    assert action == "accept", action
    expected = outcome["backend"]
    if len(obs.backend) != len(expected):
        return False
    for (method, length), want in zip(obs.backend, expected):
        if length != want["body_len"] or ("method" in want and method != want["method"]):
            return False
    if len(obs.finals) < len(expected) or any(s != 200 for s in obs.finals[:len(expected)]):
        return False
    if outcome.get("close_after") is True and not obs.closed_early:
        return False
    if outcome.get("close_after") is False and obs.closed_early:
        return False
    return True


@pytest.fixture(scope="module")
def corpus_results(tmp_path_factory):
    """Runs every case once in each mode. Cases run on WORKERS proxy-and-backend pairs at once,
    since most of a case's time is the quiet wait; each pair serves one case at a time, so what
    its backend records belongs to that case."""
    factory = ProxyFactory(proxy_binary(), tmp_path_factory.mktemp("corpus"))
    pairs = queue.Queue()
    backends = []
    for _ in range(WORKERS):
        backend = Backend()
        backends.append(backend)
        pairs.put([factory.start(backend=backend.url), backend])

    def run(job):
        case, mode = job
        pair = pairs.get()
        try:
            proxy, backend = pair
            backend.reset()
            obs = run_case(proxy.port, backend, case, half_close=mode == "half-close")
            died = None
            if proxy.proc.poll() is not None:
                died = proxy.log_bytes()[-2000:]
                pair[0] = factory.start(backend=backend.url)
            return obs, died
        finally:
            pairs.put(pair)

    try:
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            jobs = [(c, mode) for c in CASES for mode in MODES]
            outcomes = dict(zip(((c["id"], mode) for c, mode in jobs), pool.map(run, jobs)))
    finally:
        factory.stop_all()
        for b in backends:
            b.close()
    return outcomes


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", CASES, ids=[c["id"] for c in CASES])
def test_framing_case(corpus_results, case, mode):
    obs, died = corpus_results[(case["id"], mode)]
    ok = died is None and any(matches(o, obs) for o in case["expect"]["allowed"])
    RESULTS[(case["id"], mode)] = ok
    if died is not None:
        pytest.fail(f"the proxy died: {died!r}", pytrace=False)
    if not ok:
        pytest.fail(f"{case['id']} ({case['category']}, {mode}): {obs}; allowed "
                    f"{json.dumps(case['expect']['allowed'])}; {case['expect'].get('reason')}",
                    pytrace=False)
