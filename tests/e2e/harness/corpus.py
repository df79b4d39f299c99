"""Requests that put the attack where some framework reads it while a reading of the body could
miss it: one row per ambiguity class, drawn from how the frameworks' own parsers read bodies
(Werkzeug's formparser and http helpers, PHP's request variables, body-parser and multer/busboy,
Django's MultiPartParser) and from the RFCs they follow (RFC 9110 media types, RFC 8259 and 4627
JSON encodings, RFC 7578 and 2046 multipart, RFC 2231/5987 parameters, RFC 9112 chunked).

Every value that carries the attack is ATTACK, or a file named ATTACK_FILE.
"""

from __future__ import annotations

import base64
import gzip
import json
from dataclasses import dataclass

from harness.apps import ATTACK, ATTACK_FILE

BOUNDARY = "Bnd7MzQ1"
MULTIPART_TYPE = "multipart/form-data"
MULTIPART = f"{MULTIPART_TYPE}; boundary={BOUNDARY}"
FORM = "application/x-www-form-urlencoded"
JSON = "application/json"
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


def two_types(first: str, second: str, body: bytes) -> bytes:
    return request(body, [("Content-Type", first), ("Content-Type", second)])


def chunked(content_type: str, body: bytes) -> bytes:
    return request(body, [("Content-Type", content_type)], chunked=True)


def part(disposition: str, content: bytes = ATTACK.encode(), *more_headers: str) -> bytes:
    """One part: its header lines (Content-Disposition first), CRLF line ends, then content."""
    lines = [f"Content-Disposition: {disposition}", *more_headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + content


def text(disposition: str = 'form-data; name="q"', *more_headers: str,
         content: bytes = ATTACK.encode()) -> bytes:
    """A text part that holds the attack."""
    return part(disposition, content, *more_headers)


def upload(disposition: str) -> bytes:
    """A file part; "{}" in the disposition stands for the attack file name."""
    return part(disposition.format(ATTACK_FILE), b"<?php echo 1;",
                "Content-Type: application/octet-stream")


TEXT = text()
FILE = upload('form-data; name="f"; filename="{}"')
HELLO = part('form-data; name="a"', b"hello")
DELIMITER = b"--" + BOUNDARY.encode()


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
    Row("json", typed(JSON, JSON_BODY)),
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
    Row("json-type-second-field", two_types("text/plain", JSON, JSON_BODY)),
    Row("json-type-second-field-upper", two_types("text/plain", "APPLICATION/JSON", JSON_BODY)),
    Row("form-type-upper", typed("APPLICATION/X-WWW-FORM-URLENCODED", FORM_BODY)),
    Row("form-type-params", typed(FORM + "; charset=UTF-8; x=1", FORM_BODY)),
    Row("form-type-comma-list", typed(FORM + ", text/plain", FORM_BODY)),
    Row("form-type-second-field", two_types("text/plain", FORM, FORM_BODY)),
    Row("multipart-type-upper",
        typed(f"MULTIPART/FORM-DATA; BOUNDARY={BOUNDARY}", multipart(TEXT, FILE))),
    Row("multipart-type-second-field", two_types("text/plain", MULTIPART, multipart(TEXT, FILE))),
    Row("multipart-boundary-twice",
        typed(f"{MULTIPART_TYPE}; boundary=zzz; boundary={BOUNDARY}", multipart(TEXT, FILE))),
    Row("multipart-boundary-twice-reversed",
        typed(f"{MULTIPART_TYPE}; boundary={BOUNDARY}; boundary=zzz",
              multipart(TEXT, FILE, boundary="zzz"))),
    # PHP looks for the text "boundary=" anywhere in the field.
    Row("multipart-boundary-inside-other-param",
        typed(f"{MULTIPART_TYPE}; xboundary=zzz; boundary={BOUNDARY}",
              multipart(TEXT, FILE, boundary="zzz"))),
    Row("multipart-undeclared-boundary", typed(MULTIPART, multipart(TEXT, FILE, boundary="zzz"))),

    # Form bodies on methods other than POST, PUT and PATCH.
    *(Row(f"form-on-{m.lower()}", typed(FORM, FORM_BODY, method=m))
      for m in ("GET", "DELETE", "OPTIONS")),
    Row("multipart-on-get", typed(MULTIPART, multipart(TEXT, FILE), method="GET")),
    Row("json-on-delete", typed(JSON, JSON_BODY, method="DELETE")),

    # JSON encodings (RFC 8259 8.1, RFC 4627 3) and a byte-order mark.
    Row("json-bom-utf8", typed(JSON, utf("utf-8", JSON_BODY, bom=True))),
    Row("json-utf16le", typed(JSON, utf("utf-16-le", JSON_BODY))),
    Row("json-utf16be-bom", typed(JSON, utf("utf-16-be", JSON_BODY, bom=True))),
    Row("json-utf16-labelled", typed(JSON + "; charset=utf-16le", utf("utf-16-le", JSON_BODY))),
    Row("json-utf16-bom-labelled",
        typed(JSON + ";charset=utf-16", utf("utf-16-le", JSON_BODY, bom=True))),
    Row("json-type-charset-twice",
        typed(JSON + "; charset=utf-8; charset=utf-16le", utf("utf-16-le", JSON_BODY))),
    Row("json-utf32le", typed(JSON, utf("utf-32-le", JSON_BODY))),
    Row("json-utf32-labelled",
        typed(JSON + "; charset=utf-32be", utf("utf-32-be", JSON_BODY, bom=True))),

    # JSON that a lenient reader takes and a strict one does not, and other readings.
    Row("json-nan", typed(JSON, json_with('"n": NaN'))),
    Row("json-infinity", typed(JSON, json_with('"n": -Infinity'))),
    Row("json-huge-number", typed(JSON, json_with('"n": 1e400'))),
    Row("json-long-integer", typed(JSON, json_with('"n": ' + "9" * 5000))),
    Row("json-duplicate-key", typed(JSON, ('{"q": "hello", "q": "' + ATTACK + '"}').encode())),
    Row("json-lone-surrogate-keys",
        typed(JSON, ('{"q\\ud800": "' + ATTACK + '", "q\\udc00": "hello"}').encode())),
    Row("json-lone-surrogate-value", typed(JSON, ('{"q": "' + ATTACK + '\\udfff"}').encode())),
    Row("json-deep-nesting", typed(JSON, json_with('"n": ' + "[" * 900 + "]" * 900))),
    Row("json-invalid-utf8", typed(JSON, JSON_BODY[:-2] + b'\xff"}')),
    Row("json-gzip", typed(JSON, gzip.compress(JSON_BODY), extra=[("Content-Encoding", "gzip")])),
    Row("json-chunked", chunked(JSON, JSON_BODY)),

    # url-encoded bodies.
    Row("form-gzip", typed(FORM, gzip.compress(FORM_BODY), extra=[("Content-Encoding", "gzip")])),
    Row("form-chunked", chunked(FORM, FORM_BODY)),
    Row("form-bad-percent", typed(FORM, FORM_BODY + b"%zz%")),
    Row("form-invalid-utf8", typed(FORM, FORM_BODY + b"%FF\xfe")),
    Row("form-over-10mib", typed(FORM, b"a=" + b"x" * (10 * 1024 * 1024) + b"&" + FORM_BODY)),

    # multipart file names (RFC 7578 4.2; RFC 5987 and 2231 extended values).
    Row("multipart-filename-star-after",
        mp(upload("form-data; name=\"f\"; filename=\"a.txt\"; filename*=UTF-8''{}"))),
    Row("multipart-filename-star-before",
        mp(upload("form-data; name=\"f\"; filename*=UTF-8''{}; filename=\"a.txt\""))),
    Row("multipart-filename-star-encoded",
        mp(upload("form-data; name=\"f\"; filename*=utf-8''shell%2Ephp"))),
    Row("multipart-filename-twice",
        mp(upload('form-data; name="f"; filename="a.txt"; filename="{}"'))),
    Row("multipart-filename-backslash-path",
        mp(upload('form-data; name="f"; filename="C:\\\\up\\\\{}"'))),
    Row("multipart-filename-unquoted", mp(upload("form-data; name=f; filename={}"))),
    # names: twice, none, empty.
    Row("multipart-name-twice", mp(text('form-data; name="a"; name="q"'))),
    Row("multipart-no-name-text", mp(text("form-data"))),
    Row("multipart-no-name-file", mp(upload('form-data; filename="{}"'))),
    Row("multipart-empty-name", mp(text('form-data; name=""'))),
    # the disposition: another type, its case, malformed or comma-separated parameters, folded
    # or given twice.
    Row("multipart-disposition-attachment",
        mp(text('attachment; name="q"'), upload('attachment; name="f"; filename="{}"'))),
    Row("multipart-disposition-upper",
        mp(text('FORM-DATA; NAME="q"'), upload('Form-Data; Name="f"; FILENAME="{}"'))),
    Row("multipart-disposition-bare-param",
        mp(text('form-data; junk; name="q"'), upload('form-data; x; name="f"; filename="{}"'))),
    Row("multipart-disposition-comma",
        mp(text('form-data, name="q"'), upload('form-data; name="f", filename="{}"'))),
    Row("multipart-disposition-unterminated-quote", mp(text('form-data; name="q'))),
    Row("multipart-disposition-twice",
        mp(text('form-data; name="a"',
                f'Content-Disposition: form-data; name="f"; filename="{ATTACK_FILE}"'))),
    Row("multipart-disposition-folded",
        mp(text('form-data;\r\n name="q"'), upload('form-data;\r\n\tname="f"; filename="{}"'))),
    Row("multipart-header-name-case",
        mp(TEXT.replace(b"Content-Disposition", b"content-disposition"),
           FILE.replace(b"Content-Disposition", b"CONTENT-DISPOSITION"))),
    Row("multipart-header-without-colon", mp(text('form-data; name="q"', "Junk line"))),
    # the body's framing: line ends, padding, preamble, epilogue, the end.
    Row("multipart-bare-lf",
        mp(TEXT.replace(b"\r\n", b"\n"), FILE.replace(b"\r\n", b"\n"), nl=b"\n")),
    Row("multipart-bare-lf-delimiter-in-crlf-body",
        typed(MULTIPART, DELIMITER + b"\r\n" + HELLO + b"\n" + DELIMITER + b"\n" + TEXT
              + b"\r\n" + DELIMITER + b"--\r\n")),
    Row("multipart-delimiter-padding",
        typed(MULTIPART, multipart(TEXT, FILE).replace(DELIMITER + b"\r\n",
                                                       DELIMITER + b" \t\r\n"))),
    Row("multipart-long-preamble", mp(TEXT, FILE, preamble=b"p" * 5000 + b"\r\n")),
    Row("multipart-parts-after-close", mp(HELLO, epilogue=multipart(TEXT, FILE))),
    Row("multipart-no-close",
        typed(MULTIPART, multipart(TEXT, FILE).rsplit(DELIMITER + b"--", 1)[0])),
    Row("multipart-boundary-prefix-line",
        typed(MULTIPART, DELIMITER + b"xyz\r\n" + multipart(TEXT, FILE))),
    # text values: charsets and transfer encodings of a part.
    Row("multipart-part-charset-utf16",
        mp(text('form-data; name="q"', "Content-Type: text/plain; charset=utf-16le",
                content=ATTACK.encode("utf-16-le")))),
    Row("multipart-base64-part",
        mp(text('form-data; name="q"', "Content-Transfer-Encoding: base64",
                content=base64.b64encode(ATTACK.encode())))),
    Row("multipart-octet-stream-text",
        mp(text('form-data; name="q"', "Content-Type: application/octet-stream"))),
    Row("multipart-chunked", chunked(MULTIPART, multipart(TEXT, FILE))),
]
