"""The attack and benign value corpora through the running proxy.

Every value of the corpora is sent four times: as a query value, as a top-level JSON string
member, as a url-encoded form value and as a multipart text value. The four verdicts (403 or
forwarded) must agree, and must equal the verdict the corpus states (edge_values.jsonl) or, where
it states none, the verdict of the keyword rules as implemented by the plain reference matcher
below. The attack corpus's own `expects_detection` is the verdict of a different rule set, so it
is only reported, never asserted.

The requests are pipelined over a few keep-alive connections; the backend checks that every
forwarded request arrived with the bytes that were sent.

The corpora live in the shared data beside the repository (see their PROVENANCE.md) and are read
from there.
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import time
import urllib.parse
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import REPO_ROOT, Client


def corpora_dir() -> Path | None:
    candidates = []
    if os.environ.get("SCREENPROXY_CORPORA"):
        candidates.append(Path(os.environ["SCREENPROXY_CORPORA"]))
    # CI: <clone>/../shared; a worktree under wt/ sits one level deeper.
    candidates += [REPO_ROOT.parent / "shared" / "corpora",
                   REPO_ROOT.parent.parent / "shared" / "corpora"]
    for c in candidates:
        if (c / "waf" / "attacks.jsonl").is_file():
            return c / "waf"
    return None


WAF = corpora_dir()

pytestmark = pytest.mark.skipif(
    WAF is None, reason="WAF corpus not found at ../shared/corpora/waf/attacks.jsonl "
                        "(set SCREENPROXY_CORPORA)")

CONNECTIONS = 4
BATCH = 32  # requests written at once on one connection before their responses are read

# --------------------------------------------------------------------------------------------
# Reference matcher: a deliberately plain reading of the keyword rules, to check the proxy's
# verdicts against. A keyword counts as a whole word (ASCII word boundary, judged on the
# characters as written), its letters match case-insensitively by simple case folding (which
# adds U+017F for s and U+212A for k), and the SQL keywords need one of five white-space
# characters right after them.

COMMAND_WORDS = ["net", "shell", "cmd", "exec", "spawn", "popen", "passthru", "system",
                 "proc_open", "wget", "curl", "passwd", "socket_connect", "open_basedir",
                 "disable_functions", "file_get_contents", "file_put_contents", "copy", "move",
                 "rename", "delete", "shell_exec"]
SQL_WORDS = ["select", "update", "delete", "insert", "replace", "truncate", "create", "drop",
             "union", "exec", "sp_exec", "xp_cmdshell", "call"]
SQL_SPACE = "\t\n\f\r "
FOLDED = {"\u017f": "s", "\u212a": "k"}


def is_word(c: str) -> bool:
    return c.isascii() and (c.isalnum() or c == "_")


def reference_verdict(value: bytes) -> bool:
    text = value.decode("utf-8", "replace")
    # Same length as text: every character folded to the keyword letter it matches, if any.
    folded = "".join(c.lower() if c.isascii() else FOLDED.get(c, "\ufffd") for c in text)

    def whole_word_at(i: int, n: int) -> bool:
        before = is_word(text[i - 1]) if i > 0 else False
        after = is_word(text[i + n]) if i + n < len(text) else False
        return before != is_word(text[i]) and is_word(text[i + n - 1]) != after

    for words, need_space in ((COMMAND_WORDS, False), (SQL_WORDS, True)):
        for w in words:
            i = folded.find(w)
            while i >= 0:
                if whole_word_at(i, len(w)) and (
                        not need_space or (i + len(w) < len(text) and
                                           text[i + len(w)] in SQL_SPACE)):
                    return True
                i = folded.find(w, i + 1)
    return False


# --------------------------------------------------------------------------------------------
# The four ways of sending one value.

SOURCES = ("query", "json", "form", "multipart")
TAGS = {"query": "[queryValues]", "json": "[json]", "form": "[form]",
        "multipart": "[multiform]"}


def json_string(value: bytes) -> bytes:
    """A JSON string literal holding the bytes as they are, escaping only what must be."""
    out = bytearray(b'"')
    for b in value:
        if b in (0x22, 0x5C):
            out += b"\\" + bytes([b])
        elif b < 0x20:
            out += b"\\u%04x" % b
        else:
            out.append(b)
    return bytes(out + b'"')


def boundary_for(value: bytes) -> str:
    n = 0
    while f"corpus{n}".encode() in value:
        n += 1
    return f"corpus{n}"


def build_request(key: str, source: str, value: bytes) -> tuple[bytes, bytes, str]:
    """Returns (request bytes, body, target)."""
    enc = urllib.parse.quote_plus(value, safe="")
    if source == "query":
        target, body, ctype = f"/?q={enc}", b"", None
    elif source == "json":
        target, body, ctype = "/", b'{"q":' + json_string(value) + b"}", "application/json"
    elif source == "form":
        target, body = "/", b"q=" + enc.encode()
        ctype = "application/x-www-form-urlencoded"
    else:
        b = boundary_for(value)
        target, ctype = "/", f"multipart/form-data; boundary={b}"
        body = (f'--{b}\r\nContent-Disposition: form-data; name="q"\r\n\r\n'.encode() + value +
                f"\r\n--{b}--\r\n".encode())
    head = f"{'GET' if source == 'query' else 'POST'} {target} HTTP/1.1\r\nHost: a\r\n"
    head += f"X-Case: {key}\r\n"
    if ctype:
        head += f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body, body, target


@dataclass
class Item:
    id: str
    value: bytes
    expected: bool
    stated: bool  # the corpus states the verdict itself
    crs_detects: bool | None = None


# Values the corpora lack: bytes that are not UTF-8 (raw in the JSON string and the multipart
# part), NUL, line ends, and one long value.
EXTRA_VALUES = [b"\xffselect 1", b"select\xff 1", b"\xe2\x80select 1", b"a\xed\xa0\x80exec",
                b"\x00select 1", b"sel\x00ect 1", b"select\r\n", b"x\r\n--corpus0\r\ndrop table",
                b"x" * 100_000 + b" drop table", b"\xc3\xa9select x", b"caf\xe9 call me"]


def load(name: str) -> list[Item]:
    if name == "extra":
        return [Item(f"extra:{n}", v, reference_verdict(v), False)
                for n, v in enumerate(EXTRA_VALUES)]
    items, seen = [], set()
    for line in (WAF / name).read_text().splitlines():
        if not line.strip():
            continue
        rec = json.loads(line)
        value = (rec["payload"] if "payload" in rec else rec["value"]).encode("utf-8")
        if value in seen:
            continue
        seen.add(value)
        stated = "expected" in rec
        expected = rec["expected"] if stated else reference_verdict(value)
        items.append(Item(rec.get("id", f"{name}:{len(items)}"), value, expected, stated,
                          rec.get("expects_detection") if rec.get("in_brief_scope") else None))
    return items


def run_pipelined(port: int, requests: list[tuple[str, bytes]]) -> dict[str, int]:
    """Sends the requests in batches over one connection; returns the status by key."""
    client = Client(port, timeout=30)
    statuses = {}
    try:
        for i in range(0, len(requests), BATCH):
            batch = requests[i:i + BATCH]
            client.send(b"".join(data for _, data in batch))
            for key, _ in batch:
                statuses[key] = client.response().status
    finally:
        client.close()
    return statuses


@pytest.mark.parametrize("corpus", ["attacks.jsonl", "benign.jsonl", "edge_values.jsonl", "extra"])
def test_every_source_screens_like_the_query(proxy, backend, corpus):
    items = load(corpus)
    sent = {}  # key -> (body, target)
    requests = []
    for n, item in enumerate(items):
        for source in SOURCES:
            key = f"{n}:{source}"
            data, body, target = build_request(key, source, item.value)
            sent[key] = (body, target)
            requests.append((key, data))

    started = time.monotonic()
    statuses: dict[str, int] = {}
    with concurrent.futures.ThreadPoolExecutor(CONNECTIONS) as pool:
        slices = [requests[k::CONNECTIONS] for k in range(CONNECTIONS)]
        for result in pool.map(lambda s: run_pipelined(proxy.port, s), slices):
            statuses.update(result)
    elapsed = time.monotonic() - started

    wrong = []
    blocked = {s: 0 for s in SOURCES}
    for n, item in enumerate(items):
        got = {s: statuses[f"{n}:{s}"] for s in SOURCES}
        want = 403 if item.expected else 200
        for s in SOURCES:
            blocked[s] += got[s] == 403
        if any(code != want for code in got.values()):
            wrong.append(f"{item.id} {item.value[:120]!r}: expected {want}"
                         f"{' (stated)' if item.stated else ''}, got {got}")

    forwarded = {k for k, code in statuses.items() if code == 200}
    received = backend.wait_requests(len(forwarded), timeout=10)
    mangled = []
    for req in received:
        key = req.headers.get("X-Case")
        body, target = sent[key]
        if req.body != body or req.target != target:
            mangled.append(f"{key}: sent {target} {body[:80]!r}, "
                           f"backend got {req.target} {req.body[:80]!r}")
    received_keys = sorted(r.headers.get("X-Case") for r in received)

    # A blocked request logs its value with "true" under the tag of the source that tested it.
    true_lines = {s: 0 for s in SOURCES}
    for line in proxy.lines(allow_continuation=True):
        for s in SOURCES:
            if line.startswith(TAGS[s] + " ") and line.endswith(" true"):
                true_lines[s] += 1

    crs = [i for i in items if i.crs_detects]
    crs_blocked = sum(1 for i in crs if i.expected)
    print(f"\n{corpus}: {len(items)} distinct values, {len(requests)} requests in "
          f"{elapsed:.1f} s; blocked per source {blocked}"
          + (f"; of {len(crs)} in-scope values the other rule set detects, {crs_blocked} "
             f"are blocked here" if crs else ""))

    assert not wrong, f"{len(wrong)} values with wrong or differing verdicts:\n" + \
        "\n".join(wrong[:30])
    assert received_keys == sorted(forwarded), "backend did not receive exactly the forwarded set"
    assert not mangled, "\n".join(mangled[:30])
    assert true_lines == blocked
