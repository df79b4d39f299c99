"""Writes fuzz seeds made from the HTTP/1 framing corpus (../shared/corpora/http1/cases.jsonl):
each case's bytes for the request-head target, and the body after the head of each chunked case
for the chunked-body target, each behind the bytes that choose the piece sizes the target feeds.
The corpus is read where it lives and the seeds go to a work directory outside the repository's
tracked files (see the corpus's PROVENANCE.md).

Usage: corpus_seeds.py CASES_JSONL OUT_DIR  (writes OUT_DIR/request_head and OUT_DIR/chunked_body)
"""

import base64
import json
import sys
from pathlib import Path


def case_bytes(case) -> bytes:
    data = base64.b64decode(case["raw_b64"])
    gen = case.get("generate")
    if gen:
        if "byte" in gen:
            fill = gen["byte"].encode("latin-1") * gen["count"]
        else:
            fill = "".join(gen["repeat"].replace("{i}", str(i))
                           for i in range(gen["count"])).encode("latin-1")
        data = data.replace(gen["placeholder"].encode("latin-1"), fill)
    return data


def main() -> None:
    cases = [json.loads(line) for line in Path(sys.argv[1]).read_text().splitlines()
             if line.strip()]
    out = Path(sys.argv[2])
    heads, bodies = out / "request_head", out / "chunked_body"
    heads.mkdir(parents=True, exist_ok=True)
    bodies.mkdir(parents=True, exist_ok=True)
    for case in cases:
        data = case_bytes(case)
        if len(data) > 64 * 1024:
            continue  # the size cases: too large to mutate usefully
        for step in (0, 7, 63):  # pieces of 1, 8 and 64 bytes
            (heads / f"{case['id']}-{step}").write_bytes(bytes([step]) + data)
        end = data.find(b"\r\n\r\n")
        if end >= 0 and b"chunked" in data[:end].lower():
            for step, room in ((0, 0), (63, 15)):
                (bodies / f"{case['id']}-{step}").write_bytes(bytes([step, room]) +
                                                              data[end + 4:])


if __name__ == "__main__":
    main()
