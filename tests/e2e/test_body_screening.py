"""Body screening through the running proxy: JSON, url-encoded and multipart bodies are tested,
and whatever was inspected is forwarded byte for byte."""

import time

import pytest

from conftest import BEGIN, END


BOUNDARY = "XyZ123"


def post(body: bytes, content_type: str, target: str = "/") -> bytes:
    return (f"POST {target} HTTP/1.1\r\nHost: a\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def multipart(*parts) -> bytes:
    """parts: (name, filename or None, content bytes)."""
    out = b""
    for name, filename, content in parts:
        disp = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        out += (f"--{BOUNDARY}\r\nContent-Disposition: {disp}\r\n"
                + ("Content-Type: application/octet-stream\r\n" if filename else "")
                + "\r\n").encode() + content + b"\r\n"
    return out + f"--{BOUNDARY}--\r\n".encode()


MULTIPART = f"multipart/form-data; boundary={BOUNDARY}"

CASES = [
    ("json-attack", b'{"q":"select * from t"}', "application/json", True,
     [BEGIN, "[json] select * from t true", END]),
    ("json-escape", b'{"q":"sel\\u0065ct 1"}', "application/json; charset=utf-8", True,
     [BEGIN, "[json] select 1 true", END]),
    ("json-harmless", b'{"q":"hello","n":1,"l":["select 1"]}', "application/json", False,
     [BEGIN, "[json] hello false", END]),
    # A body that cannot be read whole is refused, not forwarded.
    ("json-raw-tab", b'{"q":"select\t1"}', "application/json", True,
     [BEGIN, "[json] refused: json: control character in string at offset 12", END]),
    ("json-trailing-data", b'{"q":"select 1"}x', "application/json", True,
     [BEGIN, "[json] refused: json: data after the value at offset 16", END]),
    # The media type compares without regard to case.
    ("json-type-in-capitals", b'{"q":"select 1"}', "Application/JSON", True,
     [BEGIN, "[json] select 1 true", END]),
    ("form-attack", b"q=select+1", "application/x-www-form-urlencoded", True,
     [BEGIN, "[form] select 1 true", END]),
    ("form-harmless", b"q=hello", "application/x-www-form-urlencoded", False,
     [BEGIN, "[form] hello false", "MultipartForm error", END]),
    ("multipart-php", multipart(("t", None, b"select 1"), ("f", "shell.php", b"<?php")),
     MULTIPART, True, [BEGIN, "[file upload] shell.php true", END]),
    ("multipart-path-php", multipart(("f", "../../x/shell.php", b"x")), MULTIPART, True,
     [BEGIN, "[file upload] shell.php true", END]),
    ("multipart-PHP", multipart(("f", "shell.PHP", b"select 1")), MULTIPART, False,
     [BEGIN, END]),
    ("multipart-text", multipart(("t", None, b"select 1")), MULTIPART, True,
     [BEGIN, "[multiform] select 1 true", END]),
    # The log writes a secret-named field's value as its size, and cuts a long value short; both
    # are screened whole.
    ("json-secret", b'{"csrf_token":"abc123"}', "application/json", False,
     [BEGIN, "[json] <6 bytes> false", END]),
    ("json-secret-attack", b'{"Password":"select * from t"}', "application/json", True,
     [BEGIN, "[json] <15 bytes> true", END]),
    ("form-secret", b"user_password=hunter2", "application/x-www-form-urlencoded", False,
     [BEGIN, "[form] <7 bytes> false", "MultipartForm error", END]),
    ("form-long", b"q=" + b"a" * 5000 + b"+drop+table", "application/x-www-form-urlencoded", True,
     [BEGIN, "[form] " + "a" * 4096 + " ... (5011 bytes) true", END]),
    ("multipart-secret", multipart(("api-key", None, b"select 1")), MULTIPART, True,
     [BEGIN, "[multiform] <8 bytes> true", END]),
]


@pytest.mark.parametrize("body, content_type, blocked, expected",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_body_screening(proxy, backend, client, body, content_type, blocked, expected):
    resp = client.request(post(body, content_type))
    assert resp.status == (403 if blocked else 200)
    assert proxy.request_lines() == expected
    if blocked:
        assert backend.requests == []
    else:
        [req] = backend.requests
        assert req.body == body


def test_large_upload_is_forwarded_whole_and_leaves_no_spill_file(proxies, backend, tmp_path):
    spill = tmp_path / "spill"
    spill.mkdir()
    proxy = proxies.start(backend=backend.url, env={"TMPDIR": str(spill)})
    content = bytes(range(256)) * (12 * 1024)  # 3 MiB
    body = multipart(("t", None, b"hello"), ("f", "data.bin", content))
    c = proxy.client(timeout=20)
    resp = c.request(post(body, MULTIPART))
    assert resp.status == 200
    [req] = backend.requests
    assert req.body == body
    # The spill file goes when the handling of the request ends, just after the response.
    deadline = time.monotonic() + 5
    while list(spill.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert list(spill.iterdir()) == []


def test_continue_is_sent_when_the_screening_reads_the_body(proxy, backend, client):
    body = b"q=hello"
    client.send(b"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: 7\r\n\r\n")
    assert client.response(skip_interim=False).status == 100
    client.send(body)
    assert client.response().status == 200
    assert backend.requests[0].body == body
