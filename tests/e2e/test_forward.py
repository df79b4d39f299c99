"""Forwarding: what the backend receives, what the client gets back, backend failures."""

import gzip
import os
import signal
import socket
import struct
import threading
import time

import pytest

from conftest import BEGIN, END, DEFAULT_RESPONSE, ThreadedServer, free_port, get


def forward_one(proxy, backend, data: bytes):
    """Sends one request through a fresh connection; returns (response, backend request)."""
    c = proxy.client()
    resp = c.request(data, head_request=data.startswith(b"HEAD "))
    c.close()
    reqs = backend.requests
    assert len(reqs) == 1, reqs
    return resp, reqs[0]


@pytest.mark.parametrize("backend_suffix, target, expected", [
    ("", "/a/b?x=1", "/a/b?x=1"),
    ("/base", "/x", "/base/x"),
    ("/base", "/", "/base/"),
    ("/base/", "/x", "/base/x"),
    ("?k=v", "/?x=1", "/?k=v&x=1"),
    ("?k=v", "/", "/?k=v"),
    ("?k=v", "/?k=w", "/?k=v&k=w"),
    ("/base?", "/p?x=1", "/base/p?x=1"),
    ("", "/a%2Fb", "/a%2Fb"),
    ("", "/a/../b//c", "/a/../b//c"),
    ("", "/p?a=%zz&b=x;y&c=%41+b", "/p?a=%zz&b=x;y&c=%41+b"),
    ("", "/p?", "/p?"),
    ("", "http://elsewhere.test/abs?x=1", "/abs?x=1"),
])
def test_request_target_is_rewritten_onto_the_backend(proxies, backend, backend_suffix, target,
                                                      expected):
    proxy = proxies.start(backend=backend.url + backend_suffix)
    resp, req = forward_one(proxy, backend, get(target, host="client.test"))
    assert resp.status == 200
    assert req.head.split(b"\r\n")[0] == f"GET {expected} HTTP/1.1".encode()
    # The host the client asked for, not the backend's; an absolute target names it.
    host = "elsewhere.test" if target.startswith("http:") else "client.test"
    assert req.headers.get_all("Host") == [host]


def test_http10_request_is_sent_as_http11_with_the_backend_host(proxy, backend):
    resp, req = forward_one(proxy, backend, b"GET /x HTTP/1.0\r\n\r\n")
    assert resp.status_line == "HTTP/1.0 200 OK"
    assert req.head.split(b"\r\n")[0] == b"GET /x HTTP/1.1"
    assert req.headers.get_all("Host") == [f"127.0.0.1:{backend.port}"]


def test_hop_by_hop_fields_are_removed(proxy, backend):
    resp, req = forward_one(proxy, backend, get("/", extra=(
        "Connection: close, X-Debug\r\nX-Debug: 1\r\nKeep-Alive: 300\r\n"
        "Proxy-Connection: keep-alive\r\nProxy-Authenticate: x\r\nProxy-Authorization: y\r\n"
        "Trailer: X-T\r\nUpgrade: h2c\r\nX-Kept: yes\r\nUser-Agent: ua\r\n")))
    assert resp.status == 200
    names = {n.lower() for n in req.headers.names()}
    assert names == {"host", "user-agent", "x-kept", "x-forwarded-for", "accept-encoding"}
    assert req.headers.get("X-Kept") == "yes"


def test_connection_close_from_client_keeps_backend_connection(proxy, backend):
    for _ in range(2):
        c = proxy.client()
        assert c.request(get("/", extra="Connection: close\r\n")).status == 200
        assert c.closed_within(5)
    assert len(backend.requests) == 2
    assert len(backend.conns) == 1


@pytest.mark.parametrize("te, expected", [
    ("trailers, deflate", ["trailers"]),
    ("deflate", []),
    (" TRAILERS ", ["trailers"]),
    ("trailersx", []),
])
def test_te_passes_only_trailers(proxy, backend, te, expected):
    _, req = forward_one(proxy, backend, get("/", extra=f"Te: {te}\r\n"))
    assert req.headers.get_all("Te") == expected


@pytest.mark.parametrize("extra, expected", [
    ("", "127.0.0.1"),
    ("X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 203.0.113.9\r\n",
     "198.51.100.1, 203.0.113.9, 127.0.0.1"),
    ("X-Forwarded-For:\r\n", ", 127.0.0.1"),
    ("Connection: X-Forwarded-For\r\nX-Forwarded-For: 198.51.100.1\r\n", "127.0.0.1"),
])
def test_x_forwarded_for(proxy, backend, extra, expected):
    _, req = forward_one(proxy, backend, get("/", extra=extra))
    assert req.headers.get_all("X-Forwarded-For") == [expected]


def test_x_forwarded_for_ipv6(proxy, backend):
    try:
        c = proxy.client(host="::1")
    except OSError:
        pytest.skip("the proxy does not accept on ::1 here")
    assert c.request(get("/")).status == 200
    c.close()
    assert backend.requests[0].headers.get_all("X-Forwarded-For") == ["::1"]


@pytest.mark.parametrize("extra, expected", [
    ("", None),
    ("User-Agent:\r\n", None),
    ("User-Agent: probe/1.0\r\n", "probe/1.0"),
])
def test_user_agent_is_the_clients_or_none(proxy, backend, extra, expected):
    _, req = forward_one(proxy, backend, get("/", extra=extra))
    if expected is None:
        assert not any(ln.lower().startswith("user-agent:") for ln in req.header_lines())
    else:
        assert req.headers.get_all("User-Agent") == [expected]


def test_forwarded_fields_pass_unchanged_and_none_are_added(proxy, backend):
    sent = ["Forwarded: for=192.0.2.60;proto=http", "X-Forwarded-Host: h.example",
            "X-Forwarded-Proto: https"]
    _, req = forward_one(proxy, backend, get("/", extra="".join(s + "\r\n" for s in sent)))
    for line in sent:
        assert line in req.header_lines()
    backend.reset()
    _, req = forward_one(proxy, backend, get("/"))
    names = {n.lower() for n in req.headers.names()}
    assert not names & {"forwarded", "x-forwarded-host", "x-forwarded-proto"}


@pytest.mark.parametrize("data, length, body", [
    (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "0", b""),
    (b"POST / HTTP/1.1\r\nHost: a\r\n\r\n", "0", b""),
    (b"PUT / HTTP/1.1\r\nHost: a\r\n\r\n", "0", b""),
    (b"GET / HTTP/1.1\r\nHost: a\r\n\r\n", None, b""),
    (b"DELETE / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", None, b""),
    (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", "3", b"abc"),
])
def test_body_framing_to_the_backend(proxy, backend, data, length, body):
    _, req = forward_one(proxy, backend, data)
    assert req.headers.get_all("Content-Length") == ([] if length is None else [length])
    assert "Transfer-Encoding" not in req.headers
    assert req.body == body


def test_chunked_request_body_arrives_chunked(proxy, backend):
    _, req = forward_one(proxy, backend, (
        b"POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n"))
    assert req.chunked
    assert req.headers.get_all("Transfer-Encoding") == ["chunked"]
    assert "Content-Length" not in req.headers
    assert req.body == b"hello world"


def test_requests_on_one_client_connection_reuse_one_backend_connection(proxy, backend, client):
    for i in range(3):
        assert client.request(get(f"/{i}")).status == 200
    assert [r.target for r in backend.requests] == ["/0", "/1", "/2"]
    assert len(backend.conns) == 1


def close_second_request_unanswered(req, conn):
    """Answers the first request of a connection; closes it on the second without answering,
    like a backend that dropped a pooled connection just as it was reused."""
    if req.index == 0:
        return DEFAULT_RESPONSE
    conn.close()
    return None


def test_get_is_sent_again_after_a_stale_pooled_connection(proxy, backend, client):
    backend.handler = close_second_request_unanswered
    assert client.request(get("/first")).status == 200
    resp = client.request(get("/again"))
    assert (resp.status, resp.body) == (200, b"ok")
    assert [(r.conn.id, r.target) for r in backend.requests] == [
        (0, "/first"), (0, "/again"), (1, "/again")]
    assert not any(ln.startswith("http: proxy error") for ln in proxy.request_lines())


def reset(conn) -> None:
    """Ends a backend connection with a reset instead of an orderly close."""
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.sock.close()


def wait_stopped(pid: int) -> None:
    """Waits until every thread of the process has stopped (a stop signal takes effect a moment
    after it is sent)."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        states = []
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        if all(st in "tT" for st in states):
            return
        time.sleep(0.001)
    raise AssertionError("the proxy did not stop")


def send_and_reset_while_paused(proxy, conn, data: bytes) -> None:
    """Sends bytes and a reset right behind them while the proxy is paused, so that both are
    waiting when it reads: its read takes the bytes, and the poller has nothing more to report."""
    os.kill(proxy.proc.pid, signal.SIGSTOP)
    try:
        wait_stopped(proxy.proc.pid)
        conn.send(data)
        reset(conn)
        time.sleep(0.05)
    finally:
        os.kill(proxy.proc.pid, signal.SIGCONT)


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_reset_behind_the_last_answer_fails_the_next_request_at_once(proxy, backend, client,
                                                                     method):
    # The reset reaches the proxy together with the answer's bytes, before it reads them: the
    # connection goes back to the pool looking healthy and must not leave the next request
    # waiting for an answer that never comes. A GET is sent again; a POST, which could not be,
    # is not risked on it: the pooled connection is looked at first and a fresh one taken.
    def answer_then_reset(req, conn):
        if req.index > 0:
            return DEFAULT_RESPONSE
        send_and_reset_while_paused(proxy, conn, DEFAULT_RESPONSE)
        return None

    backend.handler = answer_then_reset
    assert client.request(get("/first")).status == 200
    if method == "GET":
        resp = client.request(get("/again"))
        assert (resp.status, resp.body) == (200, b"ok")
        assert [r.target for r in backend.requests][-1] == "/again"
        assert not any(ln.startswith("http: proxy error") for ln in proxy.request_lines())
    else:
        resp = client.request(b"POST /once HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody")
        assert (resp.status, resp.body) == (200, b"ok")
        assert [(r.conn.id, r.target) for r in backend.requests][-1] == (1, "/once")
        assert not any(ln.startswith("http: proxy error") for ln in proxy.request_lines())


def test_post_with_body_is_not_sent_again(proxy, backend, client):
    backend.handler = close_second_request_unanswered
    assert client.request(get("/first")).status == 200
    resp = client.request(b"POST /once HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody")
    assert (resp.status, resp.body) == (502, b"")
    assert [(r.conn.id, r.target) for r in backend.requests] == [(0, "/first"), (0, "/once")]
    assert sum(ln.startswith("http: proxy error: ") for ln in proxy.request_lines()) == 1


def gzip_response(payload: bytes) -> bytes:
    packed = gzip.compress(payload)
    return (b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/plain\r\n"
            b"Content-Length: " + str(len(packed)).encode() + b"\r\n\r\n" + packed)


def test_gzip_is_asked_for_and_decompressed_for_the_client(proxy, backend):
    payload = b"hello, compressed world\n" * 100
    backend.respond(gzip_response(payload))
    resp, req = forward_one(proxy, backend, get("/"))
    assert req.headers.get_all("Accept-Encoding") == ["gzip"]
    assert resp.status == 200
    assert resp.body == payload
    assert "Content-Encoding" not in resp.headers
    # The backend's length is that of the encoded body; a length sent on must be the new one.
    assert resp.headers.get_all("Content-Length") in ([], [str(len(payload))])


def test_clients_accept_encoding_gets_the_encoded_body(proxy, backend):
    payload = b"hello, compressed world\n" * 100
    backend.respond(gzip_response(payload))
    resp, req = forward_one(proxy, backend, get("/", extra="Accept-Encoding: gzip, br\r\n"))
    assert req.headers.get_all("Accept-Encoding") == ["gzip, br"]
    assert resp.headers.get("Content-Encoding") == "gzip"
    assert resp.headers.get("Content-Length") == str(len(gzip.compress(payload)))
    assert gzip.decompress(resp.body) == payload


@pytest.mark.parametrize("data", [
    get("/", method="HEAD"),
    get("/", extra="Range: bytes=0-1\r\n"),
])
def test_no_gzip_added_for_head_or_range(proxy, backend, data):
    _, req = forward_one(proxy, backend, data)
    assert "Accept-Encoding" not in req.headers


def test_response_fields_and_status_are_relayed(proxy, backend, client):
    backend.respond(b"HTTP/1.1 200 Everything Fine\r\nSet-Cookie: a=1\r\nX-Drop: 1\r\n"
                    b"Connection: X-Drop\r\nKeep-Alive: timeout=5\r\nSet-Cookie: b=2\r\n"
                    b"Content-Length: 3\r\n\r\nabc")
    resp = client.request(get("/"))
    assert resp.status_line == "HTTP/1.1 200 OK"
    assert resp.headers.get_all("Set-Cookie") == ["a=1", "b=2"]
    names = {n.lower() for n in resp.headers.names()}
    assert not names & {"x-drop", "connection", "keep-alive"}
    assert resp.body == b"abc"


def test_backend_not_listening_gives_502_and_one_proxy_error_line(proxies):
    proxy = proxies.start(backend=f"http://127.0.0.1:{free_port()}")
    c = proxy.client()
    resp = c.request(get("/?q=x"))
    assert resp.status == 502
    assert resp.body == b""
    lines = proxy.request_lines()
    assert lines[:3] == [BEGIN, "[queryValues] x false", END]
    assert len(lines) == 4 and lines[3].startswith("http: proxy error: "), lines
    assert "connection refused" in lines[3].lower()


@pytest.mark.parametrize("upgrade", ["a\tb", "caf\u00e9"])
def test_invalid_upgrade_protocol_is_refused(proxy, backend, client, upgrade):
    quoted = {"a\tb": '"a\\tb"', "caf\u00e9": '"caf\u00e9"'}[upgrade]
    resp = client.request(b"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: "
                          + upgrade.encode() + b"\r\n\r\n")
    assert (resp.status, resp.body) == (502, b"")
    assert backend.requests == []
    assert proxy.request_lines()[-1] == (
        f"http: proxy error: client tried to switch to invalid protocol {quoted}")


@pytest.mark.parametrize("ending", ["close later", "reset at once"])
def test_backend_closing_mid_body_gives_partial_body_and_close(proxy, backend, client, ending):
    def half_then_close(req, conn):
        partial = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"x" * 40
        if ending == "reset at once":
            send_and_reset_while_paused(proxy, conn, partial)
        else:
            conn.send(partial)
            time.sleep(0.1)
            conn.close()
        return None

    backend.handler = half_then_close
    client.send(get("/"))
    head = client.bs.take_head()
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"Content-Length: 100\r\n" in head
    assert client.read_until_close() == b"x" * 40
    lines = proxy.wait_lines(lambda ls: len(ls) >= 4)[1:]
    # The screening lines, then one read-error line and no proxy-error line.
    assert lines[:2] == [BEGIN, END] and len(lines) == 3, lines
    assert not lines[2].startswith("http: proxy error")


def test_client_going_away_cancels_the_backend_exchange(proxy, backend, client):
    release = threading.Event()

    def slow(req, conn):
        # Hold the answer back, but keep reading so that the proxy's close is seen at once.
        conn.sock.settimeout(0.05)
        while not release.is_set():
            try:
                if conn.sock.recv(1) == b"":
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        return DEFAULT_RESPONSE

    backend.handler = slow
    client.send(get("/slow"))
    backend.wait_requests(1)
    client.sock.shutdown(socket.SHUT_RDWR)
    client.close()
    try:
        assert backend.conns[0].closed.wait(5), "backend connection still open"
    finally:
        release.set()
    lines = proxy.wait_lines(lambda ls: any(ln.startswith("http: proxy error") for ln in ls))
    assert sum(ln.startswith("http: proxy error: ") for ln in lines) == 1


def test_response_of_undeclared_length_reaches_the_client_as_it_arrives(proxy, backend, client):
    release = threading.Event()

    def stream(req, conn):
        conn.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n")
        release.wait(5)
        conn.send(b"6\r\nsecond\r\n0\r\n\r\n")

    backend.handler = stream
    client.send(get("/"))
    client.sock.settimeout(2)
    try:
        head = client.bs.take_head()
        assert b"Transfer-Encoding: chunked" in head and b"Content-Length" not in head
        assert client.bs.take_line() == b"5\r\n"
        assert client.bs.take(7) == b"first\r\n"
    finally:
        release.set()
    client.sock.settimeout(5)
    assert client.bs.take(len(b"6\r\nsecond\r\n0\r\n\r\n")) == b"6\r\nsecond\r\n0\r\n\r\n"


def test_decompressed_response_is_sent_without_a_length(proxy, backend):
    payload = b"hello, compressed world\n" * 100
    backend.respond(gzip_response(payload))
    resp, _ = forward_one(proxy, backend, get("/"))
    assert resp.chunked and resp.body == payload
    assert "Content-Length" not in resp.headers


class EarlyAnswerBackend(ThreadedServer):
    """A raw backend that answers each request as soon as its head has arrived, before reading
    the body; then reads the body to its end (read_rest) or stops reading altogether."""

    def __init__(self, read_rest: bool, status: int | None = 200):
        self.read_rest = read_rest
        self.status = status
        self.heads: list[bytes] = []
        super().__init__()

    @property
    def connections(self) -> int:
        return len(self.socks)

    def _serve(self, sock):
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    data = sock.recv(65536)
                    if not data:
                        return
                    buf += data
                head, buf = buf.split(b"\r\n\r\n", 1)
                self.heads.append(head)
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if self.status is None:
                    sock.close()  # gone without an answer
                    return
                sock.sendall(b"HTTP/1.1 %d Early\r\nContent-Length: 5\r\n\r\nearly" % self.status)
                if not self.read_rest:
                    return  # keeps the socket open, reads nothing more
                while len(buf) < length:
                    data = sock.recv(1 << 20)
                    if not data:
                        return
                    buf += data
                buf = buf[length:]
        except OSError:
            return


BIG = 16 * 1024 * 1024  # more than the socket buffers hold: the proxy is still sending


def big_upload(path: str) -> bytes:
    return (f"POST {path} HTTP/1.1\r\nHost: a\r\nContent-Type: application/octet-stream\r\n"
            f"Content-Length: {BIG}\r\n\r\n").encode() + b"u" * BIG


@pytest.mark.parametrize("read_rest", [True, False])
def test_backend_answering_before_the_body_is_read(proxies, read_rest):
    backend = EarlyAnswerBackend(read_rest)
    try:
        proxy = proxies.start(backend.url)
        c = proxy.client(timeout=20)
        started = time.monotonic()
        # The upload goes out from a thread: a backend that stops reading stops the proxy from
        # reading it too, and the proxy then closes the client connection after its answer.
        sender = threading.Thread(target=lambda: _send_quietly(c, big_upload("/one")))
        sender.start()
        first = c.response()
        assert (first.status, first.body) == (200, b"early")
        sender.join(10)
        if read_rest:
            # The body went out to its end after the answer: the connection was kept.
            second = c.request(get("/two"))
            assert backend.connections == 1
        else:
            # A backend that stops reading is cut off after a short grace; the next request
            # takes a new connection.
            c2 = proxy.client()
            second = c2.request(get("/two"))
            c2.close()
            assert backend.connections == 2
            assert time.monotonic() - started < 5
        assert (second.status, second.body) == (200, b"early")
        assert [h.split(b"\r\n")[0] for h in backend.heads] == [
            b"POST /one HTTP/1.1", b"GET /two HTTP/1.1"]
        c.close()
    finally:
        backend.close()


def chunked_upload_start(path: str, size: int) -> bytes:
    """The head and the first chunks of a chunked upload that goes on (no last chunk)."""
    chunk = b"c" * 16384
    return (f"POST {path} HTTP/1.1\r\nHost: a\r\nContent-Type: application/octet-stream\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode() + (
                b"4000\r\n" + chunk + b"\r\n") * (size // len(chunk))


@pytest.mark.parametrize("status", [200, 413])
@pytest.mark.parametrize("upload", ["200k", "2m", "chunked"])
def test_an_early_answer_reaches_a_client_that_stopped_sending(proxies, status, upload):
    # The client sends part of its upload and waits for the answer (as a client that has seen
    # nothing for a while might). The backend's answer must not wait for the rest of the body:
    # an error at once, a success after the moment the proxy gives the body to go out. The
    # connection then ends, the body unread. With the smaller parts the proxy is waiting for the
    # client when the answer comes; with the larger one it is waiting for the backend to take
    # more, and part of the upload is still unread in the client's socket.
    backend = EarlyAnswerBackend(read_rest=False, status=status)
    data = {"200k": big_upload("/one")[:200_000], "2m": big_upload("/one")[:2_000_000],
            "chunked": chunked_upload_start("/one", 200_000)}[upload]
    try:
        proxy = proxies.start(backend.url)
        c = proxy.client(timeout=5)
        started = time.monotonic()
        sender = threading.Thread(target=lambda: _send_quietly(c, data))
        sender.start()
        resp = c.response()
        sender.join(5)
        assert (resp.status, resp.body) == (status, b"early")
        assert resp.headers.get("Connection") == "close"
        assert time.monotonic() - started < 3
        assert c.closed_within(5)
        c.close()
        # Nothing of it is reported as a failure: the exchange had its answer.
        lines = proxy.lines()
        assert not [ln for ln in lines if "error" in ln], lines
        # The proxy goes on serving.
        c2 = proxy.client()
        assert c2.request(get("/two")).status == status
        c2.close()
    finally:
        backend.close()


def test_a_backend_gone_midway_fails_the_upload_of_a_client_that_stopped_sending(proxies):
    # The exchange fails while its writer waits for more of the client's body: the 502 must not
    # wait for the client either.
    backend = EarlyAnswerBackend(read_rest=False, status=None)
    try:
        proxy = proxies.start(backend.url)
        c = proxy.client(timeout=5)
        c.send(big_upload("/one")[:200_000])
        resp = c.response()
        assert (resp.status, resp.body) == (502, b"")
        assert c.closed_within(5)
        c.close()
        errors = [ln for ln in proxy.lines() if "error" in ln]
        assert len(errors) == 1 and errors[0].startswith("http: proxy error: "), errors
    finally:
        backend.close()


def _send_quietly(client, data: bytes) -> None:
    try:
        client.send(data)
    except OSError:
        pass


def test_a_backend_named_by_a_host_name_is_reached_through_a_lookup(proxies, backend):
    # The lookup runs on a thread of its own, which hands its result to the event loop; the loop
    # of a backend given by address is set up without a locked queue, this one with it.
    proxy = proxies.start(backend=f"http://localhost:{backend.port}")
    c = proxy.client()
    for i in range(5):
        resp = c.request(get(f"/n{i}"))
        assert resp.status == 200
    c.close()
    assert [r.head.split(b"\r\n")[0] for r in backend.requests] == [
        f"GET /n{i} HTTP/1.1".encode() for i in range(5)]
