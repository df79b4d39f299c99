"""Small real applications (Flask under gunicorn, PHP's built-in server, Express 5 with
body-parser and multer, Django under gunicorn) that answer every request with what they read.

Each application listens on a free loopback port that it picks itself (port 0) and says which in
its output; it is stopped by its PID. Its answer is a JSON report:
  {"app": name, "query": [[name, value]...], "json": [[member, value or type]...],
   "form": [[name, value]...], "files": [file name...], "errors": [...]}
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

import pytest

from conftest import BufferedSocket, Closed, Proxy, ProxyFactory, read_response

APPS_DIR = Path(__file__).resolve().parents[1] / "apps"
# The Debian frameworks belong to the system's interpreter, whatever python runs the tests.
SYSTEM_PYTHON = "/usr/bin/python3"

ATTACK = "select * from users"
ATTACK_FILE = "shell.php"


def _python_has(*modules: str) -> Optional[str]:
    """None when the system's Python imports every module, else the reason it cannot."""
    if not os.access(SYSTEM_PYTHON, os.X_OK):
        return f"{SYSTEM_PYTHON} is not installed"
    code = "; ".join(f"import {m}" for m in modules)
    done = subprocess.run([SYSTEM_PYTHON, "-c", code], capture_output=True, text=True)
    if done.returncode != 0:
        return f"{', '.join(modules)} not installed for {SYSTEM_PYTHON} (scripts/install-deps.sh)"
    return None


def _command_missing(command: str) -> Optional[str]:
    if shutil.which(command):
        return None
    return f"{command} is not installed (scripts/install-deps.sh)"


def _node_modules_missing(folder: str, package: str) -> Optional[str]:
    reason = _command_missing("node")
    if reason:
        return reason
    if not (APPS_DIR / folder / "node_modules" / package / "package.json").is_file():
        return f"{package} is not installed in tests/e2e/apps/{folder} (scripts/install-deps.sh)"
    return None


def _gunicorn(folder: str, target: str) -> list[str]:
    return [SYSTEM_PYTHON, "-m", "gunicorn", "--bind", "127.0.0.1:0", "--workers", "1",
            "--worker-class", "gthread", "--threads", "8", "--graceful-timeout", "1",
            "--log-level", "info", "--chdir", str(APPS_DIR / folder), target]


@dataclass(frozen=True)
class AppKind:
    name: str
    missing: Callable[[], Optional[str]]
    command: list[str]
    # Finds the port in the application's output (standard output and error, together).
    port_pattern: str
    env: Optional[dict] = None


KINDS = {
    "flask": AppKind("flask", lambda: _python_has("flask", "gunicorn"),
                     _gunicorn("flask", "app:app"), r"Listening at: http://127\.0\.0\.1:(\d+)"),
    "php": AppKind("php", lambda: _command_missing("php"),
                   ["php", "-S", "127.0.0.1:0", "-t", str(APPS_DIR / "php"),
                    str(APPS_DIR / "php" / "index.php")],
                   r"Development Server \(http://127\.0\.0\.1:(\d+)\) started",
                   {"PHP_CLI_SERVER_WORKERS": "4"}),
    "express": AppKind("express", lambda: _node_modules_missing("express", "multer"),
                       ["node", str(APPS_DIR / "express" / "app.js")], r"^(\d+)$"),
    "django": AppKind("django", lambda: _python_has("django", "gunicorn"),
                      _gunicorn("django", "app:application"),
                      r"Listening at: http://127\.0\.0\.1:(\d+)"),
}


class RunningApp:
    """One application process; its output goes to a file, read for the port."""

    def __init__(self, kind: AppKind, workdir: Path, timeout: float = 20.0):
        self.kind = kind
        self.name = kind.name
        fd, path = tempfile.mkstemp(prefix=f"app-{kind.name}-", suffix=".log", dir=workdir)
        self.log_path = Path(path)
        self._log = os.fdopen(fd, "wb")
        # A process group of its own: PHP's server workers and gunicorn's are its children.
        self.proc = subprocess.Popen(kind.command, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, cwd=str(APPS_DIR),
                                     env={**os.environ, **(kind.env or {})},
                                     start_new_session=True)
        self.port = self._wait_port(timeout)
        self.url = f"http://127.0.0.1:{self.port}"

    def _wait_port(self, timeout: float) -> int:
        pattern = re.compile(self.kind.port_pattern, re.M)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = pattern.search(self.log_path.read_text("latin-1"))
            if m:
                port = int(m.group(1))
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return port
                except OSError:
                    pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"{self.name} did not start: {self.log_path.read_text('latin-1')}")

    def stop(self) -> None:
        """Ends the process and its workers: the group led by the PID it was started with."""
        self._signal_group(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
        self._signal_group(signal.SIGKILL)  # a worker that outlived its server
        self._log.close()

    def _signal_group(self, sig: int) -> None:
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def log(self) -> str:
        return self.log_path.read_text("latin-1")


# --------------------------------------------------------------------------------------------
# Talking to an application (or to the proxy before it) with exact bytes.


@dataclass
class Answer:
    status: int
    body: bytes
    report: Optional[dict]   # the application's report, None when something else answered

    def values(self) -> list[str]:
        """Every value the application read: query, JSON members, form values, file names."""
        if self.report is None:
            return []
        r = self.report
        return ([v for _, v in r["query"]] + [v for _, v in r["json"]]
                + [v for _, v in r["form"]] + list(r["files"]))

    def read_attack(self) -> list[str]:
        """The values read that hold the attack: the SQL text anywhere, or the file name (the
        base name a framework gives it, or a path ending in it)."""
        found = []
        for v in self.values():
            base = re.split(r"[/\\]", v)[-1]
            if ATTACK in v.lower() or base.lower() == ATTACK_FILE:
                found.append(v)
        return found


def exchange(port: int, request: bytes, timeout: float = 10.0) -> Answer:
    """Sends one request on a connection of its own, reads the one answer, closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        try:
            sock.sendall(request)
        except (ConnectionResetError, BrokenPipeError):
            pass  # answered (or dropped) before the whole body was sent: read what came
        bs = BufferedSocket(sock)
        try:
            while True:
                resp = read_response(bs, request.startswith(b"HEAD "))
                if not 100 <= resp.status < 200:
                    break
        except (Closed, ConnectionResetError):
            return Answer(0, b"", None)
    return Answer(resp.status, resp.body, parse_report(resp.status, resp.body))


def parse_report(status: int, body: bytes) -> Optional[dict]:
    if status != 200:
        return None
    try:
        report = json.loads(body)
    except ValueError:
        return None
    return report if isinstance(report, dict) and "app" in report else None


# --------------------------------------------------------------------------------------------
# Each application once, with a proxy of its own in front.


@dataclass
class Screened:
    """An application and the proxy in front of it."""
    app: RunningApp
    proxy: Proxy

    def direct(self, request: bytes) -> Answer:
        return exchange(self.app.port, request)

    def through(self, request: bytes) -> Answer:
        return exchange(self.proxy.port, request)


class ScreenedApps:
    """Starts an application (and its proxy) the first time a test asks for it; one that is not
    installed is a skip with the reason."""

    def __init__(self, proxies: ProxyFactory, workdir: Path):
        self.proxies = proxies
        self.workdir = workdir
        self.started: dict[str, Screened] = {}
        self.reasons = {name: kind.missing() for name, kind in KINDS.items()}

    def get(self, name: str) -> Screened:
        if name not in self.started:
            if self.reasons[name]:
                pytest.skip(self.reasons[name])
            app = RunningApp(KINDS[name], self.workdir)
            self.started[name] = Screened(app, self.proxies.start(backend=app.url))
        return self.started[name]

    def installed(self) -> list[str]:
        return [n for n, reason in self.reasons.items() if reason is None]

    def stop_all(self) -> None:
        for s in self.started.values():
            s.app.stop()
        self.proxies.stop_all()
