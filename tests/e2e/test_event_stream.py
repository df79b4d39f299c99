"""An event stream reaches the client event by event: the backend sends the next event only once
the client has read the one before, so every event must have been passed on by itself, whatever
the stream's framing, a declared length included."""

import threading

import pytest

from conftest import BufferedSocket, Headers, get, parse_head

GUARD = 10  # seconds; only a guard against a hang, nothing is timed

EVENTS = [b"data: one\n\n", b"event: tick\ndata: two\n\n", b"data: three\n\n"]


class BodyReader:
    """Reads a response body as it arrives, by exact byte counts, de-chunking when chunked."""

    def __init__(self, bs: BufferedSocket, chunked: bool):
        self.bs, self.chunked, self.held, self.ended = bs, chunked, b"", False

    def take(self, n: int) -> bytes:
        if not self.chunked:
            return self.bs.take(n)
        while len(self.held) < n:
            size = int(self.bs.take_line().split(b";")[0], 16)
            assert size > 0, f"the body ended after {self.held!r}"
            self.held += self.bs.take(size)
            assert self.bs.take(2) == b"\r\n"
        out, self.held = self.held[:n], self.held[n:]
        return out

    def finish(self) -> None:
        """Reads the end of a chunked body; there must be nothing left before it."""
        if self.chunked:
            assert self.held == b""
            assert self.bs.take_line() == b"0\r\n"
            assert self.bs.take_line() == b"\r\n"


@pytest.mark.parametrize("content_type, framing", [
    ("text/event-stream", "chunked"),
    ("text/event-stream; charset=utf-8", "length"),
    ("Text/Event-Stream ;;=broken", "length"),
    ("text/event-stream", "close"),
])
def test_each_event_arrives_before_the_next_is_sent(proxy, backend, client, content_type,
                                                    framing):
    read = threading.Semaphore(0)

    def stream(req, conn):
        head = f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\n"
        if framing == "length":
            head += f"Content-Length: {sum(map(len, EVENTS))}\r\n"
        elif framing == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
        conn.send(head.encode() + b"\r\n")
        for event in EVENTS:
            read.acquire(timeout=GUARD)
            conn.send(b"%x\r\n%s\r\n" % (len(event), event) if framing == "chunked" else event)
        read.acquire(timeout=GUARD)
        if framing == "chunked":
            conn.send(b"0\r\n\r\n")
        elif framing == "close":
            conn.close()
        return None

    backend.script(stream)
    client.sock.settimeout(GUARD)
    client.send(get("/events"))
    # The head comes before the first event has been sent.
    start, fields = parse_head(client.bs.take_head())
    read.release()
    headers = Headers(fields)
    assert start == "HTTP/1.1 200 OK"
    assert headers.get("Content-Type") == content_type
    is_chunked = headers.get("Transfer-Encoding") == "chunked"
    # A declared length is kept; a stream that ends with the backend's close is sent chunked.
    assert is_chunked == (framing != "length"), headers
    body = BodyReader(client.bs, is_chunked)
    for event in EVENTS:
        assert body.take(len(event)) == event
        read.release()
    body.finish()
    assert client.request(get("/again")).status == 200
