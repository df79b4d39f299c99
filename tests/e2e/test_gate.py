"""The request gate: block response, screening lines, query decoding through the running proxy,
and many connections at once."""

import email.utils
import threading

import pytest

from conftest import BEGIN, END, get

BLOCK_HEADERS = {"Content-Type", "X-Content-Type-Options", "Date", "Content-Length"}


def assert_block_response(resp, version):
    assert resp.status_line == f"{version} 403 Forbidden"
    assert sorted(resp.headers.names()) == sorted(BLOCK_HEADERS)
    assert resp.headers.get("Content-Type") == "text/plain; charset=utf-8"
    assert resp.headers.get("X-Content-Type-Options") == "nosniff"
    assert resp.headers.get("Content-Length") == "10"
    date = resp.headers.get("Date")
    assert date.endswith(" GMT") and email.utils.parsedate_to_datetime(date), date


@pytest.mark.parametrize("version", ["HTTP/1.1", "HTTP/1.0"])
def test_block_response_exact(proxy, backend, client, version):
    resp = client.request(get("/?q=select+*+from+t", version=version))
    assert_block_response(resp, version)
    assert resp.body == b"Forbidden\n"
    assert proxy.request_lines() == [BEGIN, "[queryValues] select * from t true", END]
    assert backend.requests == []


def test_blocked_head_has_no_body(proxy, backend, client):
    # The next response follows the HEAD response's head directly, so a body would show.
    client.send(get("/?q=drop+table", method="HEAD") + get("/?q=delete"))
    assert_block_response(client.response(head_request=True), "HTTP/1.1")
    second = client.response()
    assert (second.status, second.body) == (403, b"Forbidden\n")
    assert backend.requests == []


def test_admitted_request_lines_and_forwarding(proxy, backend, client):
    resp = client.request(get("/path?q=x"))
    assert (resp.status, resp.body) == (200, b"ok")
    assert proxy.request_lines() == [BEGIN, "[queryValues] x false", END]
    [req] = backend.requests
    assert (req.method, req.target) == ("GET", "/path?q=x")


# The query edge cases. ";" and a "%" without two hex digits are ordinary bytes of a value.
# Each row: target, blocked?, expected screening lines (a set where names may be visited in any
# order).
QUERY_CASES = [
    ("/?q=select+*+from+t", True, [BEGIN, "[queryValues] select * from t true", END]),
    ("/?q=select+*+from+t;", True, [BEGIN, "[queryValues] select * from t; true", END]),
    ("/?q=sel%65ct%20x", True, [BEGIN, "[queryValues] select x true", END]),
    ("/?q=1%2B1", False, [BEGIN, "[queryValues] 1+1 false", END]),
    ("/?a=%zz&b=x", False, [BEGIN, {"[queryValues] %zz false", "[queryValues] x false"}, END]),
    ("/?q=%4", False, [BEGIN, "[queryValues] %4 false", END]),
    ("/?q=a;b&r=c%3Bd", False,
     [BEGIN, {"[queryValues] a;b false", "[queryValues] c;d false"}, END]),
    ("/?q", False, [BEGIN, "[queryValues]  false", END]),
    ("/?q=", False, [BEGIN, "[queryValues]  false", END]),
    ("/?q=a&q=delete", True, [BEGIN, "[queryValues] a false", "[queryValues] delete true", END]),
    ("/?&&", False, [BEGIN, END]),
    ("/", False, [BEGIN, END]),
    ("/?select+1=x", False, [BEGIN, "[queryValues] x false", END]),
    ("/?q=SeLeCt%09x", True, [BEGIN, "[queryValues] SeLeCt\tx true", END]),
    ("/?q=select%0Bx", False, [BEGIN, "[queryValues] select\x0bx false", END]),
    ("/?q=selection+list", False, [BEGIN, "[queryValues] selection list false", END]),
    ("/?q=%C3%A9select+x", True, [BEGIN, "[queryValues] \u00e9select x true", END]),
    ("/select+*+from+t?q=x", False, [BEGIN, "[queryValues] x false", END]),
    # A secret-named parameter's value is logged as its size, still screened.
    ("/?password=hunter2&q=x", False,
     [BEGIN, {"[queryValues] <7 bytes> false", "[queryValues] x false"}, END]),
    ("/?access%5Ftoken=select+1", True, [BEGIN, "[queryValues] <8 bytes> true", END]),
]


def lines_match(lines, expected):
    """Compares log lines with expected ones, where a set stands for lines in any order."""
    flat = []
    for item in expected:
        if isinstance(item, set):
            got = set(lines[len(flat):len(flat) + len(item)])
            if got != item:
                return False
            flat.extend(sorted(item))
        else:
            if len(lines) <= len(flat) or lines[len(flat)] != item:
                return False
            flat.append(item)
    return len(lines) == len(flat)


@pytest.mark.parametrize("target, blocked, expected", QUERY_CASES, ids=[c[0] for c in QUERY_CASES])
def test_query_screening(proxy, backend, client, target, blocked, expected):
    resp = client.request(get(target))
    assert resp.status == (403 if blocked else 200)
    lines = proxy.request_lines()
    assert lines_match(lines, expected), lines
    if blocked:
        assert backend.requests == []
    else:
        # The raw query reaches the backend unchanged.
        [req] = backend.requests
        assert req.target == target


def test_first_attack_stops_the_screening(proxy, client):
    # Which of two attacking names is visited first is not fixed; the verdict and the shape of
    # the log are.
    resp = client.request(get("/?a=%zz&b=select+1&c=drop+table"))
    assert resp.status == 403
    lines = proxy.request_lines()
    assert lines[0] == BEGIN and lines[-1] == END
    values = lines[1:-1]
    assert values[-1] in ("[queryValues] select 1 true", "[queryValues] drop table true")
    assert all(v.endswith(" false") for v in values[:-1])


def test_value_with_line_feed_continues_on_the_next_log_line(proxy, client):
    assert client.request(get("/?q=a%0Adrop+table")).status == 403
    assert proxy.request_lines(allow_continuation=True) == [
        BEGIN, "[queryValues] a\ndrop table true", END]


def test_admitted_body_reaches_backend_byte_for_byte(proxy, backend, client):
    body = bytes(range(256)) * 4
    head = (f"PUT /up?raw=%zz;+%2b HTTP/1.1\r\nHost: h\r\nX-Thing: a  b\r\n"
            f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n\r\n")
    resp = client.request(head.encode() + body)
    assert resp.status == 200
    [req] = backend.requests
    assert req.raw.split(b"\r\n", 1)[0] == b"PUT /up?raw=%zz;+%2b HTTP/1.1"
    assert req.headers.get("X-Thing") == "a  b"
    assert req.headers.get("Content-Length") == str(len(body))
    assert req.body == body


def test_many_connections_at_once(proxy, backend):
    threads, per_thread = 20, 20
    errors = []

    def run(t):
        try:
            c = proxy.client(timeout=20)
            for i in range(per_thread):
                if i % 2:
                    resp = c.request(get(f"/?q=select+{t}x{i}+from"))
                    assert (resp.status, resp.body) == (403, b"Forbidden\n")
                else:
                    resp = c.request(get(f"/t{t}/{i}?q=v{t}x{i}"))
                    assert (resp.status, resp.body) == (200, b"ok")
            c.close()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(f"thread {t}: {e!r}")

    workers = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
    assert not errors, errors[:5]

    lines = proxy.request_lines()
    total = threads * per_thread
    admitted = {f"[queryValues] v{t}x{i} false" for t in range(threads)
                for i in range(0, per_thread, 2)}
    blocked = {f"[queryValues] select {t}x{i} from true" for t in range(threads)
               for i in range(1, per_thread, 2)}
    assert lines.count(BEGIN) == total
    assert lines.count(END) == total
    values = [ln for ln in lines if ln not in (BEGIN, END)]
    assert sorted(values) == sorted(admitted | blocked)
    targets = sorted(r.target for r in backend.requests)
    assert targets == sorted(f"/t{t}/{i}?q=v{t}x{i}" for t in range(threads)
                             for i in range(0, per_thread, 2))
