"""The answers the server gives itself, without the gate: they are neither screened, logged nor
forwarded; and the interim 100 Continue."""

import select
import threading
import time

import pytest

from conftest import BEGIN, END, get

HEAD_LIMIT = 1024 * 1024 + 4096


def send_in_background(client, data):
    """Sends a large request while the test reads: the proxy may answer and close before it has
    read everything."""
    def run():
        try:
            client.send(data)
        except OSError:
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def test_options_asterisk_is_answered_by_the_server(proxy, backend, client):
    resp = client.request(b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n")
    assert resp.status_line == "HTTP/1.1 200 OK"
    assert resp.headers.get("Content-Length") == "0"
    assert resp.body == b""
    # The connection stays usable.
    assert client.request(get("/?q=x")).status == 200
    assert proxy.request_lines() == [BEGIN, "[queryValues] x false", END]
    assert [r.target for r in backend.requests] == ["/?q=x"]


def test_head_over_the_limit_gets_431_and_close(proxy, backend, client):
    data = b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + b"a" * (HEAD_LIMIT + 1000) + b"\r\n\r\n"
    sender = send_in_background(client, data)
    resp = client.response()
    assert resp.status == 431
    assert resp.body == b"431 Request Header Fields Too Large"
    assert client.closed_within(5)
    sender.join(5)
    assert proxy.request_lines() == []
    assert backend.requests == []


def test_head_under_the_limit_is_forwarded(proxy, backend, client):
    value = b"a" * (1024 * 1024 - 1000)
    resp = client.request(b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + value + b"\r\n\r\n")
    assert resp.status == 200
    [req] = backend.requests
    assert req.headers.get("X-Big") == value.decode()


@pytest.mark.parametrize("coding", ["gzip", "chunked, chunked", "gzip, chunked", "identity",
                                    "chunked, gzip"])
def test_unsupported_transfer_coding_gets_501_and_close(proxy, backend, client, coding):
    resp = client.request(f"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: {coding}\r\n\r\n"
                          "0\r\n\r\n".encode())
    assert resp.status == 501
    assert resp.body == b"Unsupported transfer encoding"
    assert client.closed_within(5)
    assert proxy.request_lines() == []
    assert backend.requests == []


@pytest.mark.parametrize("request_bytes, status", [
    (b"POST / HTTP/1.1\r\nHost: a\r\nExpect: something-else\r\nContent-Length: 1\r\n\r\nx", 417),
    (b"GET / HTTP/1.1\r\n\r\n", 400),
    (b"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", 400),
    (b"GET /\r\n\r\n", 400),
])
def test_refused_request_gets_status_and_close(proxy, backend, client, request_bytes, status):
    resp = client.request(request_bytes)
    assert resp.status == status
    assert client.closed_within(5)
    assert proxy.request_lines() == []
    assert backend.requests == []


WITH_BODIES = [
    b"POST /cl HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
    b"POST /zero HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
    b"PUT /chunked HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
    b"POST /form HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    b"Content-Length: 3\r\n\r\nq=x",
    b"GET /last HTTP/1.1\r\nHost: a\r\n\r\n",
]


@pytest.mark.parametrize("pipelined", [False, True], ids=["one-by-one", "pipelined"])
def test_connection_stays_open_across_requests_with_bodies(proxy, backend, client, pipelined):
    if pipelined:
        client.send(b"".join(WITH_BODIES))
        responses = [client.response() for _ in WITH_BODIES]
    else:
        responses = [client.request(data) for data in WITH_BODIES]
    for resp in responses:
        assert (resp.status, resp.body) == (200, b"ok")
        assert "Connection" not in resp.headers
    assert [(r.target, r.body) for r in backend.requests] == [
        ("/cl", b"abc"), ("/zero", b""), ("/chunked", b"hi"), ("/form", b"q=x"), ("/last", b"")]
    assert not client.closed_within(0.2)


def test_connections_closed_by_clients_are_released(proxy, backend):
    for data in WITH_BODIES + [get("/?q=drop+table")]:
        for _ in range(3):
            c = proxy.client()
            assert c.request(data).status in (200, 403)
            c.close()
    deadline = time.monotonic() + 5
    while True:
        # Sockets on the listening port other than the listener: client connections.
        client_side = [s for s in proxy.tcp_sockets() if s[0] == proxy.port and s[1] != "0A"]
        if not client_side or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert client_side == [], client_side


CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


def expect_head(target="/", length=5, version="HTTP/1.1"):
    return (f"POST {target} {version}\r\nHost: a\r\nExpect: 100-continue\r\n"
            f"Content-Length: {length}\r\n\r\n").encode()


def test_continue_is_sent_when_the_body_is_read(proxy, backend, client):
    # The backend sends no 100 of its own (the forwarder would relay it), so the forwarder reads
    # the body after its one-second wait for one.
    backend.send_100_continue = False
    client.send(expect_head())
    interim = client.response(skip_interim=False)
    assert interim.raw == CONTINUE
    client.send(b"hello")
    resp = client.response(skip_interim=False)
    assert resp.status == 200
    [req] = backend.requests
    assert req.body == b"hello"
    # Exactly once: nothing follows the final response.
    assert client.nothing_within(0.2) == b""


def test_no_continue_when_the_body_is_never_read(proxy, backend, client):
    # A blocked request is answered without reading its body.
    client.send(expect_head("/?q=drop+table"))
    resp = client.response(skip_interim=False)
    assert resp.status == 403
    assert backend.requests == []


@pytest.mark.parametrize("head", [expect_head(length=0), expect_head(version="HTTP/1.0")],
                         ids=["empty-body", "http10"])
def test_no_continue_for_empty_body_or_http10(proxy, backend, client, head):
    backend.send_100_continue = False
    body = b"" if b"Length: 0" in head else b"hello"
    client.send(head + body)
    resp = client.response(skip_interim=False)
    assert resp.status == 200
    assert backend.wait_requests(1)[0].body == body


def send_until_answered(client, data: bytes, piece: int = 64 * 1024) -> str:
    """Sends data in pieces the way curl uploads: before each piece it looks whether an answer
    has come (then it stops sending), and it gives up at its first failed send. Returns how the
    upload ended: "answered" or "send failed"."""
    client.sock.setblocking(True)
    for i in range(0, len(data), piece):
        readable, _, _ = select.select([client.sock], [], [], 0)
        if readable:
            return "answered"
        try:
            client.sock.sendall(data[i:i + piece])
        except OSError:
            return "send failed"
    return "answered"


@pytest.mark.parametrize("case", ["blocked upload", "head too large"])
def test_a_client_still_sending_gets_the_answer_before_the_close(proxy, backend, client, case):
    # The proxy answers before it has read the whole request and closes the connection. Closed
    # with the rest of the request unread, a connection is reset, and a client still sending sees
    # its send fail and may never read the answer. The proxy shuts its side first and reads on
    # for a moment, so the client sees the answer and the end of it.
    if case == "blocked upload":
        size = 8 * 1024 * 1024
        data = (f"POST /up?q=drop+table+users HTTP/1.1\r\nHost: a\r\n"
                f"Content-Type: application/octet-stream\r\nContent-Length: {size}\r\n\r\n"
                ).encode() + b"u" * size
        status = 403
    else:
        data = b"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + b"a" * (8 * HEAD_LIMIT) + b"\r\n\r\n"
        status = 431
    assert send_until_answered(client, data) == "answered"
    client.sock.settimeout(5)
    resp = client.response()
    assert resp.status == status
    assert resp.headers.get("Connection") == "close"
    assert client.closed_within(5)
    assert backend.requests == []
