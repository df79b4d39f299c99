"""What a backend sends around its final response: informational (1xx) responses, relayed to the
client at once and kept out of the final one, at most five of them; and trailers behind a chunked
body, announced or not. The client reads raw bytes: every 1xx head is seen."""

import threading

import pytest

from conftest import BEGIN, END, get

GUARD = 10  # seconds; only a guard against a hang, nothing is timed
# The backend holds its next piece longer than the client waits: a proxy that keeps a piece back
# fails the client's read instead of being rescued by the next piece.
HOLD = 2 * GUARD

FINAL = b"HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 2\r\n\r\nok"


def interim(status: int, reason: str, *fields: str) -> bytes:
    return (f"HTTP/1.1 {status} {reason}\r\n" + "".join(f + "\r\n" for f in fields)
            + "\r\n").encode()


def answer_step_by_step(backend, interims, final):
    """Makes the backend send each informational response only after the client has read the
    one before: the client gets each without the next one being sent. Returns the semaphore
    that the client releases for each response it has read."""
    read = threading.Semaphore(0)

    def handler(req, conn):
        for data in interims:
            conn.send(data)
            read.acquire(timeout=HOLD)
        return final

    backend.script(handler)
    return read


HINTS = interim(103, "Hints Here", "Link: </style.css>; rel=preload; as=style",
                "link: </app.js>; rel=preload; as=script")


@pytest.mark.parametrize("interims, expected", [
    ([HINTS],
     [("HTTP/1.1 103 Early Hints", [("Link", "</style.css>; rel=preload; as=style"),
                                    ("Link", "</app.js>; rel=preload; as=script")])]),
    ([interim(100, "Go On")], [("HTTP/1.1 100 Continue", [])]),
    ([interim(100, "Continue"), interim(102, "Processing", "X-Step: 1"),
      interim(103, "Early Hints", "Link: <a>"), interim(103, "Early Hints", "Link: <b>"),
      interim(103, "Early Hints", "Link: <c>", "X-Step: 2")],
     [("HTTP/1.1 100 Continue", []), ("HTTP/1.1 102 Processing", [("X-Step", "1")]),
      ("HTTP/1.1 103 Early Hints", [("Link", "<a>")]),
      ("HTTP/1.1 103 Early Hints", [("Link", "<b>")]),
      ("HTTP/1.1 103 Early Hints", [("Link", "<c>"), ("X-Step", "2")])]),
], ids=["early-hints", "continue", "five"])
def test_informational_responses_reach_the_client_before_the_final_one(proxy, backend, client,
                                                                       interims, expected):
    read = answer_step_by_step(backend, interims, FINAL)
    client.sock.settimeout(GUARD)
    client.send(get("/"))
    for status_line, fields in expected:
        resp = client.response(skip_interim=False)
        read.release()
        # The server's own reason phrase; the informational response's fields, and no others.
        assert (resp.status_line, resp.headers.fields) == (status_line, fields)
    final = client.response(skip_interim=False)
    assert (final.status, final.body) == (200, b"ok")
    assert final.headers.get("X-Final") == "yes"
    assert not {"link", "x-step"} & {n.lower() for n in final.headers.names()}, final.headers
    # The connection goes on.
    assert client.request(get("/again")).status == 200
    assert proxy.request_lines() == [BEGIN, END] * 2


def test_sixth_informational_response_gives_502_after_five_relayed(proxy, backend, client):
    backend.respond(b"".join(interim(103, "Early Hints", f"Link: <{i}>") for i in range(6))
                    + FINAL)
    client.sock.settimeout(GUARD)
    client.send(get("/"))
    for i in range(5):
        resp = client.response(skip_interim=False)
        assert (resp.status, resp.headers.fields) == (103, [("Link", f"<{i}>")])
    resp = client.response(skip_interim=False)
    assert (resp.status, resp.body) == (502, b"")
    assert "Link" not in resp.headers
    assert backend.conns[0].closed.wait(GUARD)
    lines = proxy.request_lines()
    assert lines[:2] == [BEGIN, END] and len(lines) == 3, lines
    assert lines[2].startswith("http: proxy error: "), lines


# --------------------------------------------------------------------------------------------
# Trailers.


def chunked(fields: str, body: bytes, trailers: str) -> bytes:
    """A whole chunked response, sent by the backend in one piece."""
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(part), part) for part in (body[:3], body[3:])
                      if part)
    return (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + fields.encode() + b"\r\n"
            + chunks + b"0\r\n" + trailers.encode() + b"\r\n")


@pytest.mark.parametrize("fields, body, trailers, announced, delivered", [
    ("Trailer: X-Checksum\r\n", b"hello, world", "X-Checksum: abc\r\n",
     {"X-Checksum"}, [("X-Checksum", "abc")]),
    ("", b"hello, world", "x-checksum: abc\r\n",
     None, [("X-Checksum", "abc")]),
    ("Trailer: X-Checksum\r\n", b"hello, world", "",
     {"X-Checksum"}, []),
    ("Trailer: X-Checksum, X-Count\r\n", b"hello, world", "X-Count: 2\r\n",
     {"X-Checksum", "X-Count"}, [("X-Count", "2")]),
    ("Trailer: X-Checksum\r\n", b"hello, world", "X-Checksum: abc\r\nX-Extra: 1\r\n",
     {"X-Checksum"}, [("X-Checksum", "abc"), ("X-Extra", "1")]),
    # Short bodies that come whole with the head, the first one empty: with trailers they go
    # out chunked, so that the trailers can follow.
    ("Trailer: X-Checksum\r\n", b"", "X-Checksum: abc\r\n",
     {"X-Checksum"}, [("X-Checksum", "abc")]),
    ("", b"hi", "X-Checksum: abc\r\n",
     None, [("X-Checksum", "abc")]),
    ("", b"hello, world", "",
     None, []),
], ids=["announced-sent", "unannounced-sent", "announced-missing", "two-announced-one-sent",
        "one-announced-two-sent", "empty-body", "short-body", "none"])
def test_trailers_follow_the_last_chunk(proxy, backend, client, fields, body, trailers,
                                        announced, delivered):
    backend.respond(chunked(fields, body, trailers))
    resp = client.request(get("/"))
    assert resp.status == 200 and resp.body == body
    if announced is None:
        assert "Trailer" not in resp.headers, resp.headers
    else:
        [value] = resp.headers.get_all("Trailer")
        assert set(value.split(", ")) == announced
    if delivered:
        assert resp.chunked and "Content-Length" not in resp.headers, resp.raw
    assert sorted(resp.trailers) == delivered
    # The connection goes on.
    assert client.request(get("/again")).status == 200
