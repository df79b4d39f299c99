"""Benign requests as real clients make them: curl, Python's requests, and a browser's FormData
and fetch (headless Chromium through harness/browser.js). Each client case is sent to a base URL
and gives back (status, body)."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path
from typing import Callable, Optional

from harness.apps import APPS_DIR

HERE = Path(__file__).resolve().parent
CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")

UPLOAD = "col1,col2\n1,selection\n2,drop-in\n"


def _curl(*args: str) -> Callable[[str, Path], tuple[int, bytes]]:
    def run(base: str, workdir: Path) -> tuple[int, bytes]:
        upload = workdir / "report.csv"
        upload.write_text(UPLOAD)
        argv = ["curl", "-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}"]
        argv += [a.replace("@UPLOAD", f"@{upload}") for a in args]
        argv[-1] = base + argv[-1]  # the last argument is the path
        done = subprocess.run(argv, capture_output=True, timeout=20, check=True)
        body, _, code = done.stdout.rpartition(b"\n")
        return int(code), body
    return run


CURL_CASES = {
    "curl-F": _curl("-F", "title=Quarterly report: café", "-F", "note=intersection of sets",
                    "-F", "upload=@UPLOAD;type=text/csv", "/upload"),
    "curl-F-filename": _curl("-F", "upload=@UPLOAD;filename=résumé 2024.csv", "/upload"),
    "curl-data": _curl("--data", "a=hello world&b=selection+of+items&c=50%25", "/form"),
    "curl-data-urlencode": _curl("--data-urlencode", "q=café & crème; drop-in",
                                 "--data-urlencode", "n=1+1=2", "/form"),
    "curl-json": _curl("--json", '{"name": "Widget", "note": "pick the best", "n": 2}',
                       "/api/items"),
    "curl-get-query": _curl("-G", "--data-urlencode", "q=grand central", "--data", "page=2",
                            "/search"),
}


def _requests(method: str, path: str, **kw) -> Callable[[str, Path], tuple[int, bytes]]:
    def run(base: str, workdir: Path) -> tuple[int, bytes]:
        import requests  # python3-requests

        args = dict(kw)
        if "files" in args:
            args["files"] = {k: (name, UPLOAD.encode(), mime)
                             for k, (name, mime) in args["files"].items()}
        r = requests.request(method, base + path, timeout=10, **args)
        return r.status_code, r.content
    return run


JSONAPI_DOC = {"data": {"type": "articles", "id": "1",
                        "attributes": {"title": "News from the finance committee"}},
               "meta": "proofread"}

REQUESTS_CASES = {
    "requests-json": _requests("POST", "/api/items", json={"name": "Widget ✓", "note": "drop-in",
                                                           "tags": ["a"], "n": 1.5}),
    "requests-data": _requests("POST", "/form", data={"q": "grand central", "city": "Zürich",
                                                      "multi": ["a", "b"]}),
    "requests-files": _requests("POST", "/upload", data={"title": "Q3 report"},
                                files={"upload": ("report 3.csv", "text/csv")}),
    "requests-put-data": _requests("PUT", "/form?id=7", data={"state": "proofread"}),
    "jsonapi-client": _requests("PATCH", "/articles/1", data=json.dumps(JSONAPI_DOC),
                                headers={"Content-Type": "application/vnd.api+json",
                                         "Accept": "application/vnd.api+json"}),
}

BROWSER_CASES = ["formdata-text-and-file", "fetch-json", "fetch-urlsearchparams", "fetch-jsonapi"]


def client_missing(case: str) -> Optional[str]:
    """None when the client of this case is installed, else the reason it is not."""
    if case.startswith("curl"):
        return None if shutil.which("curl") else "curl is not installed"
    if case in REQUESTS_CASES:
        try:
            import requests  # noqa: F401
        except ImportError:
            return "python3-requests is not installed (scripts/install-deps.sh)"
        return None
    if not os.access(CHROMIUM, os.X_OK):
        return "chromium is not installed (scripts/install-deps.sh)"
    if not (APPS_DIR / "browser" / "node_modules" / "playwright-core").is_dir():
        return ("playwright-core is not installed in tests/e2e/apps/browser "
                "(scripts/install-deps.sh)")
    return None


def run_browser(bases: list[str]) -> dict:
    """Runs every browser case against every base URL in one browser; {base: {case: (status,
    body)}}."""
    done = subprocess.run(["node", str(HERE / "browser.js"), *bases], capture_output=True,
                          timeout=90, env={**os.environ, "CHROMIUM": CHROMIUM})
    if done.returncode != 0:
        raise RuntimeError(f"browser.js failed: {done.stderr.decode(errors='replace')}")
    out = json.loads(done.stdout)
    return {b: {c: (r["status"], r["body"].encode()) for c, r in cases.items()}
            for b, cases in out.items()}
