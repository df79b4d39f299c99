"""An event stream reaches the client event by event: the backend sends the next event only once
the client has read the one before, so every event must have been passed on by itself, whatever
the stream's framing, a declared length included. A body that the proxy decompresses has no
known length any more and goes the same way."""

import threading
import zlib

import pytest

from conftest import BufferedSocket, Headers, get, parse_head

GUARD = 10  # seconds; only a guard against a hang, nothing is timed
# The backend holds its next piece longer than the client waits: a proxy that keeps a piece back
# fails the client's read instead of being rescued by the next piece.
HOLD = 2 * GUARD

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


def gzip_pieces(events: list[bytes]) -> list[bytes]:
    """One gzip stream, cut so that each piece decodes to exactly one event; the last piece
    ends the stream."""
    packer = zlib.compressobj(wbits=31)
    pieces = [packer.compress(e) + packer.flush(zlib.Z_SYNC_FLUSH) for e in events]
    pieces[-1] += packer.flush()
    return pieces


@pytest.mark.parametrize("content_type, framing", [
    ("text/event-stream", "chunked"),
    ("text/event-stream; charset=utf-8", "length"),
    ("Text/Event-Stream ;;=broken", "length"),
    ("text/event-stream", "close"),
    ("application/x-ndjson", "gzip"),
])
def test_each_event_arrives_before_the_next_is_sent(proxy, backend, client, content_type,
                                                    framing):
    read = threading.Semaphore(0)
    pieces = gzip_pieces(EVENTS) if framing == "gzip" else EVENTS

    def stream(req, conn):
        head = f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\n"
        if framing in ("length", "gzip"):
            head += f"Content-Length: {sum(map(len, pieces))}\r\n"
        if framing == "gzip":
            head += "Content-Encoding: gzip\r\n"
        elif framing == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
        conn.send(head.encode() + b"\r\n")
        for piece in pieces:
            read.acquire(timeout=HOLD)
            conn.send(b"%x\r\n%s\r\n" % (len(piece), piece) if framing == "chunked" else piece)
        read.acquire(timeout=HOLD)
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
    # A declared length is kept; a stream that ends with the backend's close, or is decompressed,
    # is sent chunked.
    assert is_chunked == (framing != "length"), headers
    body = BodyReader(client.bs, is_chunked)
    for event in EVENTS:
        assert body.take(len(event)) == event
        read.release()
    body.finish()
    assert client.request(get("/again")).status == 200
