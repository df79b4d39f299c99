"""The operations side: the access log (SCREENPROXY_ACCESS_LOG), and the metrics and health
endpoints (SCREENPROXY_ADMIN). Both are off by default; with them off the backend receives what it
always did."""

from __future__ import annotations

import datetime
import json
import os
import re
import signal
import socket
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import DEFAULT_RESPONSE, free_port, get
from test_upgrade import answer_101, upgrade_backend, upgrade_request  # noqa: F401 (a fixture)

ADMIN_LINE = re.compile(r"^admin: serving /metrics, /healthz and /readyz on 127\.0\.0\.1:(\d+)$")


def wait_for(predicate, timeout: float = 5.0, what: str = "condition"):
    """Polls until predicate() returns something true; returns it. The access log and the
    counters are written just after the answer has gone to the client."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def access_lines(path: Path) -> list[dict]:
    if not path.exists():
        return []
    data = path.read_bytes()
    assert data == b"" or data.endswith(b"\n"), data[-200:]
    return [json.loads(line) for line in data.decode("utf-8").splitlines()]


def wait_lines(path: Path, n: int) -> list[dict]:
    return wait_for(lambda: (lambda ls: ls if len(ls) >= n else None)(access_lines(path)),
                    what=f"{n} access-log lines in {path}")


def admin_port(proxy) -> int:
    def find():
        for line in proxy.lines():
            m = ADMIN_LINE.match(line)
            if m:
                return int(m.group(1))
        return None
    return wait_for(find, what="the admin line")


def fetch(port: int, path: str, method: str = "GET") -> tuple[int, str, dict]:
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.read().decode(), dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(), dict(e.headers)


def scrape(port: int) -> dict:
    """The samples of /metrics, parsed by the Prometheus client's parser: (name, labels) ->
    value, labels as a sorted tuple of pairs."""
    status, text, headers = fetch(port, "/metrics")
    assert status == 200
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    samples = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


def sample(samples: dict, name: str, **labels) -> float:
    return samples[(name, tuple(sorted(labels.items())))]


@pytest.fixture
def log_path(tmp_path) -> Path:
    return tmp_path / "access.log"


@pytest.fixture
def logged(proxies, backend, log_path):
    """The proxy in front of the scripted backend, with the access log and the admin port on."""
    return proxies.start(backend=backend.url,
                         env={"SCREENPROXY_ACCESS_LOG": str(log_path), "SCREENPROXY_ADMIN": "0"})


# --------------------------------------------------------------------------------------------
# The access log.


def test_access_log_lines_match_the_requests(logged, backend, log_path):
    c = logged.client()
    port = c.sock.getsockname()[1]
    sent = []

    def send(data: bytes):
        resp = c.request(data)
        sent.append((data, resp))
        return resp

    before = datetime.datetime.now(datetime.timezone.utc)
    assert send(get("/a?user=bob&Pass_Word=hunter2")).status == 200
    assert send(get("/b")).status == 200
    assert send(get("/c?q=select+*+from+t")).status == 403
    body = b'{"name":"drop table x"}'
    blocked_json = (b"POST /d HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                    b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    assert send(blocked_json).status == 403
    # Refused by the server itself: the connection closes after it.
    assert send(b"GET /e HTTP/1.1\r\n\r\n").status == 400
    c.close()

    lines = wait_lines(log_path, 5)
    assert len(lines) == 5
    for line, (data, resp) in zip(lines, sent):
        assert line["client_address"] == "127.0.0.1"
        assert line["client_port"] == port
        assert line["request_bytes"] == len(data)
        assert line["status"] == resp.status
        assert line["response_bytes"] == len(resp.raw)
        assert line["duration_ms"] >= 0
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", line["time"]), line
        stamp = datetime.datetime.strptime(line["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
            tzinfo=datetime.timezone.utc)
        assert before - datetime.timedelta(seconds=1) <= stamp <= datetime.datetime.now(
            datetime.timezone.utc)
        assert re.fullmatch(r"[0-9a-f]{20}", line["request_id"]), line

    passed, second, query_block, json_block, refused = lines
    assert (passed["method"], passed["target"]) == ("GET", "/a?user=bob&Pass_Word=<7 bytes>")
    assert passed["verdict"] == "passed"
    assert passed["backend_connection"] == "new"
    assert 0 <= passed["backend_head_ms"] <= passed["duration_ms"]
    assert "source" not in passed and "refusal" not in passed and "backend_failure" not in passed
    assert second["backend_connection"] == "reused"
    assert (query_block["verdict"], query_block["source"]) == ("blocked", "[queryValues]")
    assert query_block["backend_head_ms"] is None and query_block["backend_connection"] is None
    assert (json_block["method"], json_block["verdict"], json_block["source"]) == (
        "POST", "blocked", "[json]")
    assert (refused["verdict"], refused["refusal"], refused["target"]) == (
        "refused", "missing-host", "/e")
    assert len({line["request_id"] for line in lines}) == 5
    assert len(backend.requests) == 2


def test_access_log_of_a_backend_failure(proxies, log_path):
    dead = f"http://127.0.0.1:{free_port()}"
    proxy = proxies.start(backend=dead, env={"SCREENPROXY_ACCESS_LOG": str(log_path)})
    c = proxy.client()
    assert c.request(get("/x")).status == 502
    [line] = wait_lines(log_path, 1)
    assert (line["status"], line["verdict"], line["backend_failure"]) == (502, "passed", "connect")
    assert line["backend_head_ms"] is None


def test_access_log_escapes_every_byte(logged, log_path):
    # A target with bytes that are no UTF-8, quotes and a backslash still makes one JSON line.
    c = logged.client()
    target = b'/p\xff\xc3"\\?a=%ff&token=%41%42'
    resp = c.request(b"GET " + target + b" HTTP/1.1\r\nHost: a\r\n\r\n")
    assert resp.status == 200
    [line] = wait_lines(log_path, 1)
    assert line["target"] == '/p\u00ff\u00c3"\\?a=%ff&token=<2 bytes>'
    raw = log_path.read_bytes()
    assert b"\\u00ff\\u00c3\\\"\\\\" in raw


def test_request_id_goes_to_the_backend_only_while_the_log_is_on(proxies, backend, log_path):
    def first_request_head(env):
        backend.reset()
        proxy = proxies.start(backend=backend.url, env=env)
        c = proxy.client()
        assert c.request(get("/x", extra="X-Custom: 1\r\n")).status == 200
        c.close()
        [req] = backend.wait_requests(1)
        if "SCREENPROXY_ACCESS_LOG" in env:
            wait_lines(log_path, 1)  # before the process is killed
        proxy.stop()
        return req

    off = first_request_head({})
    metrics_only = first_request_head({"SCREENPROXY_ADMIN": "0"})
    on = first_request_head({"SCREENPROXY_ACCESS_LOG": str(log_path)})
    assert "X-Request-Id" not in off.headers
    # Without the access log the backend receives exactly the same head, metrics on or not.
    assert metrics_only.head == off.head
    [line] = wait_lines(log_path, 1)
    assert on.headers.get_all("X-Request-Id") == [line["request_id"]]
    assert on.head.replace(f"X-Request-Id: {line['request_id']}\r\n".encode(), b"") == off.head


def test_a_clients_request_id_is_kept(logged, backend, log_path):
    c = logged.client()
    assert c.request(get("/x", extra="X-Request-Id: abc \"1\"\r\n")).status == 200
    [req] = backend.wait_requests(1)
    assert req.headers.get_all("X-Request-Id") == ['abc "1"']
    [line] = wait_lines(log_path, 1)
    assert line["request_id"] == 'abc "1"'


def test_sigusr1_reopens_the_access_log_after_a_rename(logged, log_path):
    c = logged.client()
    assert c.request(get("/before")).status == 200
    wait_lines(log_path, 1)
    rotated = log_path.with_name("access.log.1")
    os.rename(log_path, rotated)
    os.kill(logged.proc.pid, signal.SIGUSR1)
    # The writer creates the file anew when it reopens the path.
    wait_for(log_path.exists, what="the reopened access log")
    assert c.request(get("/after")).status == 200
    [after] = wait_lines(log_path, 1)
    assert after["target"] == "/after"
    assert [line["target"] for line in access_lines(rotated)] == ["/before"]
    assert logged.proc.poll() is None


@pytest.mark.parametrize("env, message", [
    ({"SCREENPROXY_ACCESS_LOG": "/nonexistent/dir/access.log"},
     "access log: open /nonexistent/dir/access.log: No such file or directory"),
    ({"SCREENPROXY_ADMIN": "localhost:9100"},
     'invalid SCREENPROXY_ADMIN "localhost:9100": want PORT or ADDRESS:PORT, the address an IP '
     "address, the port 0 to 65535"),
])
def test_unusable_settings_are_fatal_at_start(proxies, env, message):
    status, err = proxies.run(["-port", str(free_port())], env=env)
    assert status == 1
    lines = [l[20:] for l in err.decode().splitlines()]
    assert lines == [message]


def test_admin_port_in_use_is_fatal_at_start(proxies):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        status, err = proxies.run(["-port", str(free_port())],
                                  env={"SCREENPROXY_ADMIN": str(port)})
    assert status == 1
    assert f"admin: listen tcp 127.0.0.1:{port}: bind: Address already in use" in err.decode()


# --------------------------------------------------------------------------------------------
# Metrics and health.


def test_metrics_count_the_traffic_sent(logged, backend, log_path):
    port = admin_port(logged)
    passed, blocked, refused = 7, 3, 2
    c = logged.client()
    for i in range(passed):
        assert c.request(get(f"/ok{i}")).status == 200
    for i in range(blocked):
        assert c.request(get(f"/?q=union+select+{i}")).status == 403
    c.close()
    for _ in range(refused):
        r = logged.client()
        assert r.request(b"GET / HTTP/1.1\r\n\r\n").status == 400
        r.close()
    held = logged.client()  # open while scraped
    total = passed + blocked + refused

    def settled():
        s = scrape(port)
        return s if s[("screenproxy_request_duration_seconds_count", ())] == total else None

    s = wait_for(settled, what="every request counted")
    assert sample(s, "screenproxy_requests_total", verdict="passed", code="2xx") == passed
    assert sample(s, "screenproxy_requests_total", verdict="blocked", code="4xx") == blocked
    assert sample(s, "screenproxy_requests_total", verdict="refused", code="4xx") == refused
    assert sample(s, "screenproxy_requests_total", verdict="passed", code="5xx") == 0
    assert sample(s, "screenproxy_blocks_total", source="[queryValues]") == blocked
    assert sample(s, "screenproxy_blocks_total", source="[json]") == 0
    assert sample(s, "screenproxy_refusals_total", reason="missing-host") == refused
    assert s[("screenproxy_backend_head_seconds_count", ())] == passed
    assert s[("screenproxy_backend_head_seconds_bucket", (("le", "+Inf"),))] == passed
    # Cumulative buckets, the largest one holding everything.
    buckets = sorted(((float(dict(k[1])["le"]), v) for k, v in s.items()
                      if k[0] == "screenproxy_request_duration_seconds_bucket"))
    assert [v for _, v in buckets] == sorted(v for _, v in buckets)
    assert buckets[-1] == (float("inf"), total)
    assert 0 < s[("screenproxy_request_duration_seconds_sum", ())] < 10
    assert s[("screenproxy_client_connections", ())] >= 1
    assert sample(s, "screenproxy_backend_dials_total", result="connected") == 1
    assert sample(s, "screenproxy_backend_dials_total", result="failed") == 0
    # The one backend connection is back in the pool.
    assert sample(s, "screenproxy_backend_connections", state="idle") == 1
    assert sample(s, "screenproxy_backend_connections", state="busy") == 0
    assert s[("screenproxy_tunnels", ())] == 0
    assert s[("screenproxy_trace_bytes_total", ())] > 0
    wait_lines(log_path, total)
    s = wait_for(lambda: (lambda x: x if x[("screenproxy_access_log_waiting_lines", ())] == 0
                          else None)(scrape(port)), what="the access log written")
    assert s[("screenproxy_access_log_bytes_total", ())] == log_path.stat().st_size
    assert s[("screenproxy_access_log_dropped_lines_total", ())] == 0
    held.close()


def test_metrics_count_backend_failures_by_cause(proxies):
    proxy = proxies.start(backend=f"http://127.0.0.1:{free_port()}",
                          env={"SCREENPROXY_ADMIN": "0"})
    port = admin_port(proxy)
    c = proxy.client()
    for _ in range(2):
        assert c.request(get("/")).status == 502
    s = wait_for(lambda: (lambda x: x if sample(x, "screenproxy_backend_failures_total",
                                                cause="connect") == 2 else None)(scrape(port)),
                 what="two failures counted")
    assert sample(s, "screenproxy_requests_total", verdict="passed", code="5xx") == 2
    assert sample(s, "screenproxy_backend_failures_total", cause="exchange") == 0
    assert sample(s, "screenproxy_backend_dials_total", result="failed") == 2


def test_health_and_readiness(proxies, backend):
    proxy = proxies.start(backend=backend.url, env={"SCREENPROXY_ADMIN": "0"})
    port = admin_port(proxy)
    assert fetch(port, "/healthz")[:2] == (200, "serving\n")
    # No request yet: the backend accepts a connection.
    assert fetch(port, "/readyz")[:2] == (200, "ready\n")
    assert fetch(port, "/readyz", method="HEAD")[:2] == (200, "")
    assert fetch(port, "/other")[0] == 404
    status, _, headers = fetch(port, "/metrics", method="POST")
    assert (status, headers["Allow"]) == (405, "GET, HEAD")
    # The main port is the proxy's as ever.
    c = proxy.client()
    resp = c.request(get("/metrics"))
    assert resp.status == 200 and backend.requests[-1].target == "/metrics"


def test_readiness_follows_the_backend(proxies):
    # A backend that is not there: not ready. Once it listens: ready.
    backend_port = free_port()
    proxy = proxies.start(backend=f"http://127.0.0.1:{backend_port}",
                          env={"SCREENPROXY_ADMIN": "0"})
    port = admin_port(proxy)
    status, body, _ = fetch(port, "/readyz")
    assert status == 503
    assert body.startswith(f"backend not reachable: connect 127.0.0.1:{backend_port}: ")
    assert fetch(port, "/healthz")[0] == 200
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", backend_port))
        listener.listen()
        assert fetch(port, "/readyz")[:2] == (200, "ready\n")


def test_admin_on_an_address_of_its_own(proxies, backend):
    port = free_port()
    proxy = proxies.start(backend=backend.url, env={"SCREENPROXY_ADMIN": f"[::1]:{port}"})
    with socket.create_connection(("::1", port), timeout=5) as s:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    assert data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(b"\r\n\r\nserving\n")
    assert proxy.proc.poll() is None


def test_a_tunnel_is_logged_with_its_101_and_counted_while_open(proxies, upgrade_backend,
                                                                log_path):
    backend = upgrade_backend(answer_101(b"Connection: Upgrade\r\nUpgrade: websocket\r\n"))
    proxy = proxies.start(backend=backend.url, env={"SCREENPROXY_ACCESS_LOG": str(log_path),
                                                    "SCREENPROXY_ADMIN": "0"})
    port = admin_port(proxy)
    client = proxy.client()
    client.send(upgrade_request())
    peer = backend.next()
    assert client.bs.take_head().startswith(b"HTTP/1.1 101 ")
    [line] = wait_lines(log_path, 1)
    assert (line["status"], line["verdict"], line["backend_connection"]) == (101, "passed", "new")
    assert scrape(port)[("screenproxy_tunnels", ())] == 1
    client.close()
    peer.bs.sock.close()
    wait_for(lambda: scrape(port)[("screenproxy_tunnels", ())] == 0, what="the tunnel closed")
    assert sample(scrape(port), "screenproxy_requests_total", verdict="passed", code="1xx") == 1


def test_readiness_counts_a_recent_answer_of_the_backend(proxies, backend):
    proxy = proxies.start(backend=backend.url, env={"SCREENPROXY_ADMIN": "0"})
    port = admin_port(proxy)
    c = proxy.client()
    assert c.request(get("/")).status == 200
    wait_for(lambda: scrape(port)[("screenproxy_backend_head_seconds_count", ())] == 1,
             what="the request counted")
    # The backend has gone, but it answered just now: still ready, without a probe.
    backend.close()
    assert fetch(port, "/readyz")[:2] == (200, "ready\n")


def test_access_log_lines_are_written_before_the_drain_ends(proxies, backend, log_path):
    proxy = proxies.start(backend=backend.url, env={"SCREENPROXY_ACCESS_LOG": str(log_path)})
    c = proxy.client()
    for i in range(20):
        assert c.request(get(f"/{i}")).status == 200
    c.close()
    # The drain ends with status 0, the access log written.
    proxy.proc.send_signal(signal.SIGTERM)
    assert proxy.proc.wait(timeout=5) == 0
    assert [line["target"] for line in access_lines(log_path)] == [f"/{i}" for i in range(20)]


def test_healthz_answers_503_while_draining(proxies, backend):
    # A request under way keeps the drain going; meanwhile /healthz says it is draining.
    release = threading.Event()

    def slow(req, conn):
        release.wait(5)
        return DEFAULT_RESPONSE

    backend.script(slow)
    proxy = proxies.start(backend=backend.url, env={"SCREENPROXY_ADMIN": "0"})
    port = admin_port(proxy)
    c = proxy.client()
    c.send(get("/slow"))
    backend.wait_requests(1)
    assert fetch(port, "/healthz")[:2] == (200, "serving\n")
    proxy.proc.send_signal(signal.SIGTERM)
    wait_for(lambda: fetch(port, "/healthz")[0] == 503, what="/healthz to say draining")
    assert fetch(port, "/healthz")[1] == "draining\n"
    release.set()
    assert c.response().status == 200
    assert proxy.proc.wait(timeout=5) == 0


def test_a_body_refused_unread_is_a_block_of_its_own_source(logged, log_path):
    port = admin_port(logged)
    c = logged.client()
    body = b'{"q": "unterminated'
    resp = c.request(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    assert resp.status == 403
    [line] = wait_lines(log_path, 1)
    assert (line["verdict"], line["source"]) == ("blocked", "[json] refused")
    s = wait_for(lambda: (lambda x: x if sample(x, "screenproxy_blocks_total",
                                                source="[json] refused") == 1 else None)(
        scrape(port)), what="the refusal counted")
    assert sample(s, "screenproxy_blocks_total", source="[json]") == 0
