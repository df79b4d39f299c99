"""What the screening cannot read whole is not forwarded: a body of a covered media type that does
not decode is refused with the block response (403) and one line naming the source and the
reason; when the proxy's own spill space fails while it holds a body, the answer is 503. Nothing
of such a request reaches the backend, and the spill space is given back."""

import os
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import BEGIN, END

ATTACK = b"select * from users"


def request(body: bytes, headers: str, method: str = "POST") -> bytes:
    return (f"{method} / HTTP/1.1\r\nHost: a\r\n{headers}"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def part(disposition: str, content: bytes, boundary: str = "B") -> bytes:
    return (f"--{boundary}\r\nContent-Disposition: {disposition}\r\n\r\n").encode() + content + b"\r\n"


MULTI = "Content-Type: multipart/form-data; boundary=B\r\n"
JSON = "Content-Type: application/json\r\n"
FORM = "Content-Type: application/x-www-form-urlencoded\r\n"

# (id, request, the refusal line)
REFUSED = [
    ("two-content-types", request(b'{"q":"x"}', "Content-Type: text/plain\r\n" + JSON),
     "[body] refused: more than one Content-Type field"),
    ("json-comma-list", request(b'{"q":"x"}', "Content-Type: application/json, text/plain\r\n"),
     "[json] refused: malformed Content-Type: mime: unexpected content after media subtype"),
    ("json-syntax-error", request(b'{"q":"x",}', JSON),
     "[json] refused: json: expected a member name at offset 9"),
    ("json-nesting-limit", request(b"[" * 10001 + b"]" * 10001, JSON),
     "[json] refused: json: nesting too deep at offset 10000"),
    ("json-gzip", request(b'{"q":"x"}', JSON + "Content-Encoding: gzip\r\n"),
     "[json] refused: Content-Encoding gzip not read by the screening"),
    ("form-over-10mib", request(b"q=" + b"a" * (10 * 1024 * 1024 - 1), FORM),
     "[form] refused: http: POST too large"),
    ("multipart-no-close", request(part('form-data; name="q"', b"x"), MULTI),
     "[multiform] refused: unexpected EOF"),
    ("multipart-bare-lf-delimiter",
     request(part('form-data; name="f"; filename="a.txt"',
                  b"x\n--B\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n" + ATTACK)
             + b"--B--\r\n", MULTI),
     "[multiform] refused: multipart: boundary after a line end that makes no delimiter"),
    ("multipart-parts-after-close",
     request(part('form-data; name="a"', b"x") + b"--B--\r\n" + part('form-data; name="q"', ATTACK)
             + b"--B--\r\n", MULTI),
     "[multiform] refused: multipart: boundary after the closing delimiter"),
    ("multipart-long-preamble",
     request(b"p" * 5000 + b"\r\n" + part('form-data; name="q"', ATTACK) + b"--B--\r\n", MULTI),
     "[multiform] refused: multipart: NextPart: line longer than 4096 bytes"),
    ("multipart-boundary-in-other-param",
     request(part('form-data; name="q"', b"x") + b"--B--\r\n",
             "Content-Type: multipart/form-data; xboundary=zz; boundary=B\r\n"),
     "[multiform] refused: multipart: boundary parameter that applications read differently"),
    ("multipart-too-many-parts",
     request(part('form-data; name="a"', b"x") * 1001 + b"--B--\r\n", MULTI),
     "[multiform] refused: multipart: message too large"),
]


@pytest.mark.parametrize("raw, line", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_a_body_that_cannot_be_read_whole_is_refused(proxy, backend, raw, line):
    c = proxy.client(timeout=20)
    resp = c.request(raw)
    assert resp.status == 403
    assert resp.body == b"Forbidden\n"
    lines = proxy.request_lines()
    assert lines[0] == BEGIN and lines[-1] == END
    assert line in lines
    assert backend.requests == []


ADMITTED = [
    # An empty body holds no value.
    ("json-empty-delete", request(b"", JSON, "DELETE"), [BEGIN, END]),
    ("multipart-empty", request(b"", MULTI), [BEGIN, "MultipartForm error", END]),
    ("form-get", request(b"q=hello", FORM, "GET"),
     [BEGIN, "[form] hello false", "MultipartForm error", END]),
    ("json-suffix-type", request(b'{"q":"hi"}', "Content-Type: Application/Vnd.Api+JSON\r\n"),
     [BEGIN, "[json] hi false", END]),
]


@pytest.mark.parametrize("raw, lines", [c[1:] for c in ADMITTED], ids=[c[0] for c in ADMITTED])
def test_readable_bodies_are_screened_and_forwarded(proxy, backend, client, raw, lines):
    assert client.request(raw).status == 200
    assert proxy.request_lines() == lines
    [req] = backend.requests
    assert req.body == raw.split(b"\r\n\r\n", 1)[1]


def test_form_attack_on_get_is_blocked(proxy, backend, client):
    assert client.request(request(b"q=" + ATTACK.replace(b" ", b"+"), FORM, "GET")).status == 403
    assert backend.requests == []


# --- the spill space -------------------------------------------------------------------------


@pytest.fixture
def small_tmpfs():
    """A tmpfs of 24 MiB in a temporary directory, unmounted afterwards."""
    where = Path(tempfile.mkdtemp(prefix="screenproxy-tmpfs-"))
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m,mode=0700", "tmpfs",
                           str(where)], capture_output=True)
    if done.returncode != 0:
        where.rmdir()
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.decode().strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", str(where)], check=True)
        where.rmdir()


def exchange(port: int, raw: bytes, timeout: float = 30.0):
    """Sends raw and returns the status of the answer, or None when none came. The proxy may
    answer before it has read the whole body, so the body goes out from a thread of its own."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sender = threading.Thread(target=lambda: _send(s, raw), daemon=True)
    sender.start()
    try:
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        if not data.startswith(b"HTTP/1.1 "):
            return None
        return int(data[9:12])
    except OSError:
        return None
    finally:
        # The sender must be done with the descriptor before it is closed: a send still running
        # after the close would write into whatever socket gets the number next.
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sender.join(timeout)
        s.close()


def _send(s: socket.socket, raw: bytes) -> None:
    try:
        s.sendall(raw)
    except OSError:
        pass  # the proxy answered and stopped reading


def wait_empty(directory: Path, timeout: float = 10.0) -> list[str]:
    deadline = time.monotonic() + timeout
    while (left := os.listdir(directory)) and time.monotonic() < deadline:
        time.sleep(0.05)
    return left


def test_a_body_larger_than_the_spill_space_is_not_forwarded(proxies, backend, small_tmpfs):
    proxy = proxies.start(backend=backend.url, env={"TMPDIR": str(small_tmpfs)})
    body = b'{"pad":"' + b"a" * 30_000_000 + b'","q":"' + ATTACK + b'"}'
    assert exchange(proxy.port, request(body, JSON)) == 503
    lines = proxy.request_lines()
    assert [l for l in lines if "unavailable" in l] == [
        l for l in lines if l.startswith("[json] unavailable: write ")
        and l.endswith("No space left on device")]
    assert len([l for l in lines if "unavailable" in l]) == 1
    assert backend.requests == []
    assert wait_empty(small_tmpfs) == []


def test_concurrent_uploads_on_a_small_spill_space(proxies, backend, small_tmpfs):
    proxy = proxies.start(backend=backend.url, env={"TMPDIR": str(small_tmpfs)})
    content = b"\0\1\2\3" * (5 * 1024 * 1024 // 4)  # 5 MiB: more than a capture keeps in memory

    def upload(i: int) -> bytes:
        text = ATTACK if i % 2 else b"hello"
        return request(part('form-data; name="f"; filename="data.bin"', content)
                       + part('form-data; name="q"', text) + b"--B--\r\n", MULTI)

    statuses = [None] * 24
    threads = [threading.Thread(target=lambda i=i: statuses.__setitem__(
        i, exchange(proxy.port, upload(i), timeout=60))) for i in range(len(statuses))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    # Every upload was answered: passed, blocked or told to come again.
    assert all(s in (200, 403, 503) for s in statuses), statuses
    assert 503 in statuses, "the spill space never ran out: the test proves nothing"
    for i, s in enumerate(statuses):
        if i % 2:
            assert s in (403, 503), (i, s)
    # No attack reached the backend, and what it got came whole.
    got = backend.wait_requests(statuses.count(200))
    assert len(got) == statuses.count(200), statuses
    harmless = upload(0).split(b"\r\n\r\n", 1)[1]
    for req in got:
        assert ATTACK not in req.body
        assert req.body == harmless
    assert wait_empty(small_tmpfs) == []
