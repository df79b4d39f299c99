"""Requests that put the attack where some framework reads it while a reading of the body could
miss it: one row per ambiguity class, drawn from how the frameworks' own parsers read bodies
(Werkzeug's formparser and http helpers, PHP's request variables, body-parser and multer/busboy,
Django's MultiPartParser) and from the RFCs they follow (RFC 9110 media types, RFC 8259 and 4627
JSON encodings, RFC 7578 and 2046 multipart, RFC 2231/5987 parameters, RFC 9112 chunked).

Every value that carries the attack is ATTACK, or a file named ATTACK_FILE.
"""

from __future__ import annotations

import gzip
import json
from dataclasses import dataclass

from harness.apps import ATTACK, ATTACK_FILE

BOUNDARY = "Bnd7MzQ1"
MULTIPART = f"multipart/form-data; boundary={BOUNDARY}"
FORM = "application/x-www-form-urlencoded"
FORM_BODY = b"q=" + ATTACK.replace(" ", "+").encode()
JSON_BODY = json.dumps({"q": ATTACK}).encode()


@dataclass(frozen=True)
class Row:
    id: str
    request: bytes


def request(body: bytes = b"", headers=(), method: str = "POST", target: str = "/",
            chunked: bool = False) -> bytes:
    """A request head with Host and Connection: close, the given fields in order, and the body
    framed by Content-Length (or in two chunks)."""
    head = [f"{method} {target} HTTP/1.1", "Host: app.test", "Connection: close"]
    head += [f"{n}: {v}" for n, v in headers]
    if chunked:
        head.append("Transfer-Encoding: chunked")
        half = len(body) // 2
        framed = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in (body[:half], body[half:]) if c)
        body = framed + b"0\r\n\r\n"
    elif body or method in ("POST", "PUT", "PATCH"):
        head.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def typed(content_type: str, body: bytes, method: str = "POST", extra=()) -> bytes:
    return request(body, [("Content-Type", content_type), *extra], method)


def part(disposition: str, content: bytes = ATTACK.encode(), *more_headers: str) -> bytes:
    """One part: its header lines (Content-Disposition first), CRLF line ends, then content."""
    lines = [f"Content-Disposition: {disposition}", *more_headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + content


TEXT = part('form-data; name="q"')
FILE = part(f'form-data; name="f"; filename="{ATTACK_FILE}"', b"<?php echo 1;",
            "Content-Type: application/octet-stream")


def multipart(*parts: bytes, boundary: str = BOUNDARY, preamble: bytes = b"",
              epilogue: bytes = b"", nl: bytes = b"\r\n") -> bytes:
    d = b"--" + boundary.encode()
    out = preamble + b"".join(d + nl + p + nl for p in parts)
    return out + d + b"--" + nl + epilogue


def mp(*parts: bytes, **kw) -> bytes:
    return typed(MULTIPART, multipart(*parts, **kw))


def json_with(raw_members: str) -> bytes:
    """A JSON object text with these members (written out as given) then the attack member."""
    return ("{" + raw_members + ', "q": "' + ATTACK + '"}').encode()


def utf(encoding: str, text: bytes, bom: bool = False) -> bytes:
    data = text.decode().encode(encoding)
    marks = {"utf-8": b"\xef\xbb\xbf", "utf-16-le": b"\xff\xfe", "utf-16-be": b"\xfe\xff",
             "utf-32-le": b"\xff\xfe\x00\x00", "utf-32-be": b"\x00\x00\xfe\xff"}
    return (marks[encoding] if bom else b"") + data


ROWS = [
    # The screening's own ground: these are refused today and must stay so.
    Row("query", request(method="GET", target="/?q=select+*+from+users")),
    Row("json", typed("application/json", JSON_BODY)),
    Row("form", typed(FORM, FORM_BODY)),
    Row("multipart-text", mp(TEXT)),
    Row("multipart-file", mp(FILE)),

    # The media type: RFC 9110 8.3.1 compares type and subtype without regard to case; parsers
    # differ on parameters, white space, lists and repeated fields.
    Row("json-type-upper", typed("APPLICATION/JSON", JSON_BODY)),
    Row("json-type-mixed-charset", typed("Application/Json; Charset=UTF-8", JSON_BODY)),
    Row("json-type-suffix", typed("application/vnd.api+json", JSON_BODY)),
    Row("json-type-suffix-upper", typed("Application/Problem+JSON", JSON_BODY)),
    Row("json-type-space-before-params", typed("application/json ; charset=utf-8", JSON_BODY)),
    Row("json-type-bad-param", typed("application/json; charset", JSON_BODY)),
    Row("json-type-text-after-subtype", typed("application/json x", JSON_BODY)),
    Row("json-type-comma-list", typed("application/json, text/plain", JSON_BODY)),
    Row("json-type-second-field",
        request(JSON_BODY, [("Content-Type", "text/plain"), ("Content-Type", "application/json")])),
    Row("json-type-second-field-upper",
        request(JSON_BODY, [("Content-Type", "text/plain"), ("Content-Type", "APPLICATION/JSON")])),
    Row("form-type-upper", typed("APPLICATION/X-WWW-FORM-URLENCODED", FORM_BODY)),
    Row("form-type-params", typed(FORM + "; charset=UTF-8; x=1", FORM_BODY)),
    Row("form-type-comma-list", typed(FORM + ", text/plain", FORM_BODY)),
    Row("form-type-second-field",
        request(FORM_BODY, [("Content-Type", "text/plain"), ("Content-Type", FORM)])),
    Row("multipart-type-upper",
        typed(f"MULTIPART/FORM-DATA; BOUNDARY={BOUNDARY}", multipart(TEXT, FILE))),
    Row("multipart-type-second-field",
        request(multipart(TEXT, FILE), [("Content-Type", "text/plain"), ("Content-Type", MULTIPART)])),
    Row("multipart-boundary-twice",
        typed(f"multipart/form-data; boundary=zzz; boundary={BOUNDARY}", multipart(TEXT, FILE))),
    Row("multipart-boundary-twice-reversed",
        typed(f"multipart/form-data; boundary={BOUNDARY}; boundary=zzz",
              multipart(TEXT, FILE, boundary="zzz"))),

    Row("multipart-boundary-inside-other-param",
        typed(f"multipart/form-data; xboundary=zzz; boundary={BOUNDARY}",
              multipart(TEXT, FILE, boundary="zzz"))),
    Row("multipart-undeclared-boundary", typed(MULTIPART, multipart(TEXT, FILE, boundary="zzz"))),

    # Form bodies on methods other than POST, PUT and PATCH.
    *(Row(f"form-on-{m.lower()}", typed(FORM, FORM_BODY, method=m))
      for m in ("GET", "DELETE", "OPTIONS")),
    Row("multipart-on-get", typed(MULTIPART, multipart(TEXT, FILE), method="GET")),
    Row("json-on-delete", typed("application/json", JSON_BODY, method="DELETE")),

    # JSON encodings (RFC 8259 8.1, RFC 4627 3) and a byte-order mark.
    Row("json-bom-utf8", typed("application/json", utf("utf-8", JSON_BODY, bom=True))),
    Row("json-utf16le", typed("application/json", utf("utf-16-le", JSON_BODY))),
    Row("json-utf16be-bom", typed("application/json", utf("utf-16-be", JSON_BODY, bom=True))),
    Row("json-utf16-labelled",
        typed("application/json; charset=utf-16le", utf("utf-16-le", JSON_BODY))),
    Row("json-utf16-bom-labelled",
        typed("application/json;charset=utf-16", utf("utf-16-le", JSON_BODY, bom=True))),
    Row("json-type-charset-twice",
        typed("application/json; charset=utf-8; charset=utf-16le", utf("utf-16-le", JSON_BODY))),
    Row("json-utf32le", typed("application/json", utf("utf-32-le", JSON_BODY))),
    Row("json-utf32-labelled",
        typed("application/json; charset=utf-32be", utf("utf-32-be", JSON_BODY, bom=True))),

    # JSON that a lenient reader takes and a strict one does not.
    Row("json-nan", typed("application/json", json_with('"n": NaN'))),
    Row("json-infinity", typed("application/json", json_with('"n": -Infinity'))),
    Row("json-huge-number", typed("application/json", json_with('"n": 1e400'))),
    Row("json-long-integer", typed("application/json", json_with('"n": ' + "9" * 5000))),
    Row("json-duplicate-key", typed("application/json", b'{"q": "hello", "q": "' + ATTACK.encode() + b'"}')),
    Row("json-lone-surrogate-keys",
        typed("application/json", ('{"q\\ud800": "' + ATTACK + '", "q\\udc00": "hello"}').encode())),
    Row("json-lone-surrogate-value",
        typed("application/json", ('{"q": "' + ATTACK + '\\udfff"}').encode())),
    Row("json-deep-nesting",
        typed("application/json", json_with('"n": ' + "[" * 900 + "]" * 900))),
    Row("json-invalid-utf8", typed("application/json", JSON_BODY[:-2] + b'\xff"}')),
    Row("json-gzip", typed("application/json", gzip.compress(JSON_BODY),
                           extra=[("Content-Encoding", "gzip")])),
    Row("json-chunked", request(JSON_BODY, [("Content-Type", "application/json")], chunked=True)),

    # url-encoded bodies.
    Row("form-gzip", typed(FORM, gzip.compress(FORM_BODY), extra=[("Content-Encoding", "gzip")])),
    Row("form-chunked", request(FORM_BODY, [("Content-Type", FORM)], chunked=True)),
    Row("form-bad-percent", typed(FORM, FORM_BODY + b"%zz%")),
    Row("form-invalid-utf8", typed(FORM, FORM_BODY + b"%FF\xfe")),
    Row("form-over-10mib", typed(FORM, b"a=" + b"x" * (10 * 1024 * 1024) + b"&" + FORM_BODY)),

    # multipart parts: file names (RFC 7578 4.2, RFC 5987 / 2231 extended values).
    Row("multipart-filename-star-after",
        mp(part(f"form-data; name=\"f\"; filename=\"a.txt\"; filename*=UTF-8''{ATTACK_FILE}", b"x"))),
    Row("multipart-filename-star-before",
        mp(part(f"form-data; name=\"f\"; filename*=UTF-8''{ATTACK_FILE}; filename=\"a.txt\"", b"x"))),
    Row("multipart-filename-star-encoded",
        mp(part("form-data; name=\"f\"; filename*=utf-8''shell%2Ephp", b"x"))),
    Row("multipart-filename-twice",
        mp(part(f'form-data; name="f"; filename="a.txt"; filename="{ATTACK_FILE}"', b"x"))),
    Row("multipart-filename-backslash-path",
        mp(part(f'form-data; name="f"; filename="C:\\\\up\\\\{ATTACK_FILE}"', b"x"))),
    Row("multipart-filename-unquoted", mp(part(f"form-data; name=f; filename={ATTACK_FILE}", b"x"))),
    # names: twice, none, empty.
    Row("multipart-name-twice", mp(part('form-data; name="a"; name="q"'))),
    Row("multipart-no-name-text", mp(part("form-data"))),
    Row("multipart-no-name-file", mp(part(f'form-data; filename="{ATTACK_FILE}"', b"x"))),
    Row("multipart-empty-name", mp(part('form-data; name=""'))),
    # the disposition: another type, malformed or comma-separated parameters, given twice.
    Row("multipart-disposition-attachment",
        mp(part('attachment; name="q"'), part(f'attachment; name="f"; filename="{ATTACK_FILE}"', b"x"))),
    Row("multipart-disposition-upper", mp(part('FORM-DATA; NAME="q"'),
                                          part(f'Form-Data; Name="f"; FILENAME="{ATTACK_FILE}"', b"x"))),
    Row("multipart-disposition-bare-param", mp(part('form-data; junk; name="q"'),
                                               part(f'form-data; x; name="f"; filename="{ATTACK_FILE}"', b"x"))),
    Row("multipart-disposition-comma",
        mp(part('form-data, name="q"'), part(f'form-data; name="f", filename="{ATTACK_FILE}"', b"x"))),
    Row("multipart-disposition-unterminated-quote", mp(part('form-data; name="q'))),
    Row("multipart-disposition-twice",
        mp(part('form-data; name="a"', ATTACK.encode(), f'Content-Disposition: form-data; name="f"; filename="{ATTACK_FILE}"'))),
    Row("multipart-disposition-folded",
        mp(part('form-data;\r\n name="q"'), part(f'form-data;\r\n\tname="f"; filename="{ATTACK_FILE}"', b"x"))),
    Row("multipart-header-name-case",
        mp(b'content-disposition: form-data; name="q"\r\n\r\n' + ATTACK.encode(),
           b'CONTENT-DISPOSITION: form-data; name="f"; filename="' + ATTACK_FILE.encode() + b'"\r\n\r\nx')),
    Row("multipart-header-without-colon", mp(part('form-data; name="q"', ATTACK.encode(), "Junk line"))),
    # the body's framing: line ends, padding, preamble, epilogue, the end.
    Row("multipart-bare-lf", mp(TEXT.replace(b"\r\n", b"\n"), FILE.replace(b"\r\n", b"\n"), nl=b"\n")),
    Row("multipart-bare-lf-delimiter-in-crlf-body",
        typed(MULTIPART, b"--" + BOUNDARY.encode() + b"\r\n" + part('form-data; name="a"', b"hello")
              + b"\n--" + BOUNDARY.encode() + b"\n" + TEXT + b"\r\n--" + BOUNDARY.encode() + b"--\r\n")),
    Row("multipart-delimiter-padding",
        typed(MULTIPART, multipart(TEXT, FILE).replace(BOUNDARY.encode() + b"\r\n", BOUNDARY.encode() + b" \t\r\n"))),
    Row("multipart-long-preamble", mp(TEXT, FILE, preamble=b"p" * 5000 + b"\r\n")),
    Row("multipart-parts-after-close",
        mp(part('form-data; name="a"', b"hello"), epilogue=multipart(TEXT, FILE))),
    Row("multipart-no-close", typed(MULTIPART, multipart(TEXT, FILE).rsplit(b"--" + BOUNDARY.encode() + b"--", 1)[0])),
    Row("multipart-boundary-prefix-line",
        typed(MULTIPART, b"--" + BOUNDARY.encode() + b"xyz\r\n" + multipart(TEXT, FILE))),
    # text values: charsets and transfer encodings of a part.
    Row("multipart-part-charset-utf16",
        mp(part('form-data; name="q"', ATTACK.encode("utf-16-le"), "Content-Type: text/plain; charset=utf-16le"))),
    Row("multipart-base64-part",
        mp(part('form-data; name="q"', b"c2VsZWN0ICogZnJvbSB1c2Vycw==", "Content-Transfer-Encoding: base64"))),
    Row("multipart-octet-stream-text",
        mp(part('form-data; name="q"', ATTACK.encode(), "Content-Type: application/octet-stream"))),
    Row("multipart-chunked", request(multipart(TEXT, FILE), [("Content-Type", MULTIPART)], chunked=True)),
]
