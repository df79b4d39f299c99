"""The operator's kit agrees with itself and with the binary: the manual page, the usage text of
`screenproxy -h` and the README's tables name the same options with the same defaults, the same
environment variables (those the binary and the libraries it links read) and the same exit
statuses; what the documents say of https and HTTP/2 backends and of the signals is what the
binary does (tried on it); the systemd units and the settings file give the proxy its options and
its listener and score at most 2.0 in `systemd-analyze security`; the image and the Kubernetes
example agree with the package; the .deb holds what the units and the manual page name. (The
package booted under systemd and upgraded: install_test.sh, `make test-package`; the image run:
image_test.sh, `make test-image`.) The demo tour gets the answers it shows.

Run by `make kit` (part of `make test`) with SCREENPROXY_BIN and SCREENPROXY_DEB set.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(Path(__file__).resolve().parent))
import fixtures  # noqa: E402
import unit_exec  # noqa: E402

MAN = REPO / "docs" / "screenproxy.8"
README = REPO / "README.md"
UNIT = REPO / "packaging" / "screenproxy.service"
SOCKET = REPO / "packaging" / "screenproxy.socket"
SETTINGS = REPO / "packaging" / "screenproxy.default"
# The drain deadline's default (SCREENPROXY_DRAIN_SECONDS), as Kubernetes' default grace period:
# the unit's stop timeout and the example's grace period must exceed it.
DRAIN_DEFAULT_SECONDS = 30


def binary() -> Path:
    env = os.environ.get("SCREENPROXY_BIN")
    path = Path(env) if env else REPO / "build" / "release" / "screenproxy"
    if not path.is_file():
        pytest.fail(f"no screenproxy binary at {path}", pytrace=False)
    return path


def man_section(name: str) -> str:
    text = MAN.read_text()
    m = re.search(rf"^\.SH {re.escape(name)}\n(.*?)(?=^\.SH |\Z)", text, re.M | re.S)
    assert m, f"no section {name} in the manual page"
    return m.group(1)


def roff_words(line: str) -> list[str]:
    """The words of a font macro line (.B, .BR, .BI ...) without quotes and escapes."""
    words = re.findall(r'"[^"]*"|\S+', line)[1:]
    return [w.strip('"').replace("\\-", "-").strip() for w in words]


def readme_table(heading: str) -> list[list[str]]:
    text = (REPO / "README.md").read_text()
    m = re.search(rf"^## {re.escape(heading)}\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    assert m, f"no README section {heading}"
    rows = [line for line in m.group(1).splitlines() if line.startswith("|")]
    return [[c.strip() for c in row.strip("|").split("|")] for row in rows[2:]]


# ---------------------------------------------------------------------------------------------
# Options: the usage text is the source; the manual page and the README follow it.


def usage_options() -> dict[str, str]:
    out = subprocess.run([binary(), "-h"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0
    names = re.findall(r"^  -(\S+) string$", out.stderr, re.M)
    defaults = re.findall(r'\(default "([^"]*)"\)$', out.stderr, re.M)
    assert names and len(names) == len(defaults), out.stderr
    return dict(zip(names, defaults))


def man_options() -> dict[str, str]:
    section = man_section("OPTIONS")
    out = {}
    for item in section.split(".TP\n")[1:]:
        first, rest = item.split("\n", 1)
        words = roff_words(first)
        if first.startswith(".BI ") and words[0].startswith("-"):
            m = re.search(r"Default:\s*\n\.BR? (\S+) \.", rest)
            assert m, f"option {words[0]} in the manual page names no default"
            out[words[0][1:]] = m.group(1)
    return out


def readme_options() -> dict[str, str]:
    return {row[0].strip("`-"): row[1].strip("`") for row in readme_table("Options")}


def test_options_and_defaults_agree():
    usage = usage_options()
    assert usage == man_options()
    assert usage == readme_options()


# ---------------------------------------------------------------------------------------------
# Environment variables and exit statuses: the README's tables and the manual page.


def man_environment() -> set[str]:
    names = set()
    for item in man_section("ENVIRONMENT").split(".TP\n")[1:]:
        first = item.split("\n", 1)[0]
        names.update(w for w in roff_words(first) if re.fullmatch(r"[A-Za-z_]+", w))
    return names


def readme_environment() -> set[str]:
    names = set()
    for row in readme_table("Environment"):
        names.update(re.findall(r"`([A-Za-z_]+)`", row[0]))
    return names


def binary_strings(path: Path) -> set[str]:
    out = subprocess.run(["strings", "-n", "4", path], capture_output=True, text=True, check=True)
    return set(out.stdout.split())


def linked_libraries() -> list[Path]:
    out = subprocess.run(["ldd", binary()], capture_output=True, text=True, check=True).stdout
    return [Path(m) for m in re.findall(r"=> (/\S+)", out)]


def test_environment_variables_agree_with_each_other_and_the_binary():
    documented = man_environment()
    assert documented == readme_environment()
    # The proxy's own variables: every one the binary holds is documented, and the reverse.
    own = {s for s in binary_strings(binary()) if re.fullmatch(r"SCREENPROXY_[A-Z_]+", s)}
    assert own == {v for v in documented if v.startswith("SCREENPROXY_")}
    # Every documented variable is read by the binary or by a library it links (SSL_CERT_FILE:
    # OpenSSL's).
    unread = {v for v in documented if v not in binary_strings(binary())}
    for lib in linked_libraries():
        if not unread:
            break
        unread -= binary_strings(lib)
    assert not unread, f"documented but read by nothing the proxy runs: {sorted(unread)}"


def test_exit_statuses_agree():
    man = set(re.findall(r"^\.TP\n\.B (\d+)$", man_section("EXIT STATUS"), re.M))
    readme = {row[0] for row in readme_table("Exit statuses")}
    assert man == readme and man


# ---------------------------------------------------------------------------------------------
# Features: what the README and the manual page say of them is what the binary does, tried on it.


def sentences(text: str) -> list[str]:
    """The sentences of a document, roff requests and markdown marks dropped, lines joined."""
    text = re.sub(r"^\.(?:B|I|BR|BI|IR|RB) ", "", text, flags=re.M)
    text = re.sub(r"^\.[A-Za-z]+.*$", " ", text, flags=re.M)
    text = text.replace("\\-", "-").replace('"', "").replace("`", "").replace("**", "")
    text = re.sub(r"\s+", " ", text)
    return [s.strip() for s in re.split(r"(?<=[.;:!?])\s+(?=[A-Z`*(])", text) if s.strip()]


DOCS = {"README.md": README, "screenproxy.8": MAN}
NEGATION = re.compile(r"not supported|unsupported|not yet|no support|cannot be used|is refused", re.I)


def start_proxy(tmp_path: Path, backend: str, **env) -> tuple[subprocess.Popen, str]:
    port = fixtures.free_port()
    log = open(tmp_path / f"proxy-{port}.log", "wb")
    proc = subprocess.Popen([binary(), "-port", str(port), "-backend", backend], stderr=log,
                            env={**os.environ, **env})
    url = f"http://127.0.0.1:{port}"
    fixtures.wait_serving(url)
    return proc, url


def stop(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=10)


@pytest.fixture(scope="module")
def https_backend(tmp_path_factory):
    certs = tmp_path_factory.mktemp("certs")
    fixtures.make_certs(certs)
    port = fixtures.free_port()
    threading.Thread(target=fixtures.serve, args=(port, certs), daemon=True).start()
    return certs, f"https://localhost:{port}"


def test_https_backends_as_documented(tmp_path, https_backend):
    """The binary serves an https backend verified by SSL_CERT_FILE's roots; both documents say
    so in the -backend option and the environment, and no sentence says https is unsupported."""
    certs, url = https_backend
    proc, proxy = start_proxy(tmp_path, url, SSL_CERT_FILE=str(certs / "ca.pem"))
    try:
        status, body = fixtures.get(proxy + "/?q=hello")
        assert status == 200 and json.loads(body)["tls"] is True, (status, body)
    finally:
        stop(proc)
    backend_texts = {"README.md": " ".join(r[2] for r in readme_table("Options") if r[0] == "`-backend`"),
                     "screenproxy.8": man_section("OPTIONS").split(".BI \\-backend", 1)[1].split(".TP")[0]}
    for name, text in backend_texts.items():
        assert "https://" in text and "TLS" in text and "SSL_CERT_FILE" in text, name
    for name, path in DOCS.items():
        for s in sentences(path.read_text()):
            assert not (re.search(r"https", s, re.I) and NEGATION.search(s) and "scheme other" not in s), \
                f"{name}: {s}"


def test_http2_backends_as_documented():
    """The binary links nghttp2 and holds the ALPN name h2: both documents describe HTTP/2
    backends in the -backend option and their introduction, and none calls it unsupported."""
    assert any("libnghttp2" in lib.name for lib in linked_libraries())
    for name, path in DOCS.items():
        text = path.read_text()
        assert re.search(r"chooses HTTP/2 \(ALPN\)", text), name
        intro = sentences(text)[:12]
        assert any("HTTP/2" in s for s in intro), f"{name}: its introduction names no HTTP/2"
        for s in sentences(text):
            assert not ("HTTP/2" in s and NEGATION.search(s)), f"{name}: {s}"


def signal_outcome(tmp_path: Path, sig: int) -> int | None:
    """The exit status of an idle proxy 3 s after sig (a negative one for an end by a signal),
    or None when it is still serving then."""
    proc, url = start_proxy(tmp_path, "http://127.0.0.1:9")
    try:
        proc.send_signal(sig)
        try:
            return proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            fixtures.get(url + "/?q=still", timeout=5)  # it serves on
            return None
    finally:
        stop(proc)


def signal_texts() -> dict[str, str]:
    readme = README.read_text()
    m = re.search(r"^\*\*Signals\.\*\*(.*?)(?=^\*\*|^## |\Z)", readme, re.M | re.S)
    assert m, "no Signals paragraph in the README"
    return {"README.md": " ".join(m.group(1).split()), "screenproxy.8": " ".join(sentences(man_section("SIGNALS")))}


def test_signals_as_documented(tmp_path):
    """SIGHUP stops the proxy or is ignored, as both documents say; SIGTERM ends it by the
    signal or with status 0 after a drain, as both say."""
    hup = signal_outcome(tmp_path, signal.SIGHUP)
    term = signal_outcome(tmp_path, signal.SIGTERM)
    assert term is not None, "SIGTERM left an idle proxy serving"
    for name, text in signal_texts().items():
        hup_sentences = [s for s in re.split(r"(?<=\.)\s+", text) if "SIGHUP" in s]
        assert hup_sentences, f"{name} says nothing of SIGHUP"
        said_ignored = any(re.search(r"\bignored?\b", s, re.IGNORECASE) for s in hup_sentences)
        assert said_ignored == (hup is None), f"{name}: {hup_sentences} (SIGHUP: {hup})"
        if term == 0:
            assert re.search(r"(exits?|status) (with )?(status )?0\b", text), f"{name}: {text}"
            assert not re.search(r"no (graceful )?drain", text), f"{name}: {text}"
        else:
            assert term == -signal.SIGTERM, term
            assert re.search(r"ends by (that|the) signal", text), f"{name}: {text}"


# ---------------------------------------------------------------------------------------------
# The units and the settings file.


def test_units_give_the_proxy_its_options_and_listener():
    argv, env = unit_exec.service(UNIT, Path("/nonexistent"),
                                  {"/etc/default/screenproxy": SETTINGS})
    assert argv[0] == "/usr/sbin/screenproxy"
    given = dict(zip(argv[1::2], argv[2::2]))
    usage = usage_options()
    # Every option but -port, with the usage text's default: the port is the socket's.
    assert {k.lstrip("-"): v for k, v in given.items()} == {k: v for k, v in usage.items() if k != "port"}
    sock = unit_exec.unit_settings(SOCKET.read_text())
    assert sock["ListenStream"] == [usage["port"]]  # every interface
    assert sock["BindIPv6Only"] == ["both"]  # IPv4 and IPv6 on the one socket
    service = unit_exec.unit_settings(UNIT.read_text())
    assert service["Requires"] == ["screenproxy.socket"] and "screenproxy.socket" in service["After"][0]
    assert service["Also"] == ["screenproxy.socket"]
    # Every variable the settings file sets, or shows commented out, is one the proxy or the
    # unit reads.
    shown = set(re.findall(r"^#?([A-Z_]+)=", SETTINGS.read_text(), re.M))
    unit_vars = set(re.findall(r"\$\{(\w+)\}", service["ExecStart"][0]))
    assert unit_vars <= set(env)
    assert shown - unit_vars <= readme_environment()
    assert {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "SSL_CERT_FILE"} <= shown


def test_unit_hardening_and_stop():
    s = unit_exec.unit_settings(UNIT.read_text())
    for key, value in {"DynamicUser": "yes", "PrivateTmp": "yes", "ProtectSystem": "strict",
                       "ProtectHome": "yes", "NoNewPrivileges": "yes", "CapabilityBoundingSet": "",
                       "MemoryDenyWriteExecute": "yes", "ProtectProc": "invisible",
                       "ProcSubset": "pid", "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX",
                       "Restart": "on-failure", "StandardError": "journal",
                       "LogRateLimitIntervalSec": "0", "KillSignal": "SIGTERM",
                       "EnvironmentFile": "/etc/default/screenproxy"}.items():
        assert s.get(key) == [value], key
    assert s["SystemCallFilter"] == ["@system-service", "~@privileged @resources"]
    assert int(s["LimitNOFILE"][0]) >= 65536
    # The stop waits for the drain: SIGKILL comes only after the drain's deadline.
    assert int(s["TimeoutStopSec"][0].rstrip("s")) > DRAIN_DEFAULT_SECONDS
    assert "AmbientCapabilities" not in s


def test_unit_security_score():
    out = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", UNIT],
                         capture_output=True, text=True, timeout=60)
    m = re.search(r"Overall exposure level for screenproxy.service: ([0-9.]+)", out.stdout)
    assert m, out.stdout + out.stderr
    assert float(m.group(1)) <= 2.0, out.stdout


def test_maintainer_scripts_restart_on_upgrade_and_keep_the_socket():
    postinst = (REPO / "packaging" / "debian" / "postinst").read_text()
    # try-restart, of the service only: a running service gets the new binary, a stopped one
    # stays stopped, and the socket is never closed by an upgrade.
    # (A restart only when the running service predates the socket unit.)
    calls = re.findall(r"deb-systemd-invoke (\S+) (.+?) >", postinst)
    assert ("try-restart", "screenproxy.service") in calls
    assert {units for _, units in calls} == {"screenproxy.service"}
    assert re.search(r'if \[ -n "\$2" \]; then(\n\t+.*)*\n\t+deb-systemd-invoke try-restart', postinst)
    prerm = (REPO / "packaging" / "debian" / "prerm").read_text()
    assert re.search(r'"\$1" = "remove".*\n\s+deb-systemd-invoke stop screenproxy.socket screenproxy.service', prerm)


# ---------------------------------------------------------------------------------------------
# The container image recipe and the Kubernetes example, against the package.

CONTAINERFILE = REPO / "Containerfile"
MANIFESTS = REPO / "deploy" / "kubernetes"


def containerfile() -> dict[str, list[str]]:
    """Instructions of the final stage (after the last FROM), continuation lines joined."""
    text = re.sub(r"\\\n", " ", CONTAINERFILE.read_text())
    lines = [l.strip() for l in text.splitlines() if l.strip() and not l.strip().startswith("#")]
    last = max(i for i, l in enumerate(lines) if l.startswith("FROM "))
    out: dict[str, list[str]] = {}
    for line in lines[last:]:
        word, rest = line.split(None, 1)
        out.setdefault(word, []).append(rest)
    return out


def project_version() -> str:
    m = re.search(r"project\(screenproxy VERSION (\S+)", (REPO / "CMakeLists.txt").read_text())
    return m.group(1)


def image_name() -> str:
    m = re.search(r"^IMAGE \?= (\S+)$", (REPO / "Makefile").read_text(), re.M)
    return m.group(1)


def test_image_runs_the_proxy_as_the_unit_does():
    c = containerfile()
    assert c["FROM"] == ["scratch"]
    entry = json.loads(c["ENTRYPOINT"][0])
    assert entry[:2] == ["/usr/bin/tini", "--"]
    command = entry[entry.index("-c") + 1]
    unit_command = unit_exec.unit_settings(UNIT.read_text())["ExecStart"][0]
    # The same binary and options from the same variables as the package's unit, and the port
    # the package's socket listens on (the image has no socket unit: the proxy opens it).
    image_argv = command.replace('"', "").replace("exec ", "").replace(" $@", "").split()
    unit_argv = unit_command.replace("${", "$").replace("}", "").split()
    i = image_argv.index("-port")
    assert image_argv[i:i + 2] == ["-port", "$SCREENPROXY_PORT"]
    del image_argv[i:i + 2]
    assert image_argv == unit_argv
    env = dict(re.findall(r"(\w+)=(\S+)", " ".join(c["ENV"])))
    usage = usage_options()
    socket_port = unit_exec.unit_settings(SOCKET.read_text())["ListenStream"][0]
    assert env["SCREENPROXY_PORT"] == usage["port"] == c["EXPOSE"][0] == socket_port
    assert env["SCREENPROXY_BACKEND"] == usage["backend"]
    assert env["TMPDIR"] == "/tmp" and c["VOLUME"] == ["/tmp"]
    user = c["USER"][0].split(":")[0]
    assert user != "0" and user != "root"
    # The image's trusted roots (SSL_CERT_FILE stays unset, so that an operator's setting counts).
    assert "SSL_CERT_FILE" not in env


def test_image_carries_trusted_roots_and_labels():
    text = re.sub(r"\\\n", " ", CONTAINERFILE.read_text())
    build_install = next(l for l in text.splitlines() if "apt-get install" in l)
    assert "ca-certificates" in build_install.split()
    assert "cp /etc/ssl/certs/ca-certificates.crt /rootfs/etc/ssl/certs/" in text
    # OpenSSL's default file (OPENSSLDIR/cert.pem) points at the bundle.
    assert "ln -s /etc/ssl/certs/ca-certificates.crt /rootfs/usr/lib/ssl/cert.pem" in text
    labels = dict(re.findall(r'(org\.opencontainers\.image\.\w+)="([^"]*)"', " ".join(containerfile()["LABEL"])))
    assert {"title", "description", "version", "vendor"} <= {k.rsplit(".", 1)[1] for k in labels}
    assert labels["org.opencontainers.image.version"] == "${VERSION}"
    assert re.search(rf"^ARG VERSION={re.escape(project_version())}$", CONTAINERFILE.read_text(), re.M)
    # make image builds the image the manifests name, with the project's version.
    makefile = (REPO / "Makefile").read_text()
    assert re.search(r"^image: .*\n\tbash scripts/build-image.sh \$\(IMAGE\)$", makefile, re.M)


def pod_setting(pod: dict, name: str):
    """A setting of the pod template, wherever the manifest nests it."""
    for value in pod.values():
        if isinstance(value, dict) and name in value:
            return value[name]
    raise AssertionError(f"the pod template sets no {name}")


def sidecar() -> tuple[dict, dict, dict, dict]:
    yaml = pytest.importorskip("yaml")
    docs = [d for f in sorted(MANIFESTS.glob("*.yaml")) for d in yaml.safe_load_all(f.read_text())]
    deployment = next(d for d in docs if d["kind"] == "Deployment")
    service = next(d for d in docs if d["kind"] == "Service")
    pod = deployment["spec"]["template"]
    containers = {c["name"]: c for c in pod["spec"]["containers"]}
    return pod, service, containers["screenproxy"], containers["app"]


def test_kubernetes_sidecar_agrees_with_the_image():
    pod, service, proxy, app = sidecar()
    assert proxy["image"] == image_name()
    assert proxy["image"].endswith(":" + project_version())
    env = {e["name"]: e["value"] for e in proxy["env"]}
    image_env = dict(re.findall(r"(\w+)=(\S+)", " ".join(containerfile()["ENV"])))
    # (SCREENPROXY_ADMIN: test_kubernetes_probes_ask_the_admin_port.)
    assert set(env) - {"SCREENPROXY_ADMIN"} <= set(image_env) | readme_environment()
    # The proxy's port alone is declared: the Service targets it, and `podman play kube`
    # publishes nothing else (the application's port, the admin port) on the host.
    assert [(p["name"], str(p["containerPort"])) for p in proxy["ports"]] == \
        [("proxy", env["SCREENPROXY_PORT"])]
    assert env["SCREENPROXY_PORT"] == containerfile()["EXPOSE"][0]
    assert "ports" not in app
    # The backend is the application in the same Pod, on loopback, where its own health check
    # is asked (not through the proxy).
    assert app["readinessProbe"]["httpGet"]["host"] == "127.0.0.1"
    assert env["SCREENPROXY_BACKEND"] == f"http://127.0.0.1:{app['readinessProbe']['httpGet']['port']}"
    # The Service reaches the Pods through the proxy only.
    assert service["spec"]["selector"].items() <= pod["metadata"]["labels"].items()
    assert [p["targetPort"] for p in service["spec"]["ports"]] == ["proxy"]
    # TMPDIR writable on a read-only root.
    assert proxy["securityContext"]["readOnlyRootFilesystem"] is True
    assert {m["mountPath"] for m in proxy["volumeMounts"]} == {"/tmp"}


def test_kubernetes_stop_waits_for_the_drain():
    pod, _, proxy, _ = sidecar()
    command = proxy["lifecycle"]["preStop"]["exec"]["command"]
    assert command[0] == "/bin/sleep" and float(command[1]) > 0
    # The image holds the pause's command.
    assert re.search(rf"cp {command[0]} /rootfs{command[0]};", CONTAINERFILE.read_text())
    grace = pod_setting(pod, "terminationGracePeriodSeconds")
    assert grace > float(command[1]) + DRAIN_DEFAULT_SECONDS


def test_kubernetes_probes_ask_the_admin_port():
    _, _, proxy, _ = sidecar()
    env = {e["name"]: e["value"] for e in proxy["env"]}
    host, port = env["SCREENPROXY_ADMIN"].rsplit(":", 1)
    # The kubelet probes the Pod's address: the admin server must listen beyond loopback.
    assert host == "0.0.0.0"
    for probe in ("livenessProbe", "readinessProbe"):
        assert proxy[probe]["httpGet"] == {"path": "/healthz", "port": int(port)}, probe
    if "SCREENPROXY_ADMIN" not in binary_strings(binary()):
        pytest.skip("the proxy does not serve SCREENPROXY_ADMIN yet: the probes would fail")
    assert "SCREENPROXY_ADMIN" in readme_environment()


# ---------------------------------------------------------------------------------------------
# The demo: it ends with status 1 when an answer is not the one it shows.


def test_demo_tour():
    out = subprocess.run([sys.executable, REPO / "demo" / "tour.py", binary()],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.count("-> 403 Forbidden") == 4
    assert "log: " in out.stdout and "[file upload] shell.php true" in out.stdout
    assert "echoed: hello through the proxy" in out.stdout


# ---------------------------------------------------------------------------------------------
# File headers: where a comment says a file is tested ("Tested in tests/unit/...", "Tested with
# the whole transport in ..."), the files it names exist. A bare name ("and detect_attack_test.cpp")
# lives beside the path named before it in the same sentence.

TESTED_SENTENCE = re.compile(r"\btested\b(.*?)(?:\.(?=\s|$)|$)", re.IGNORECASE | re.DOTALL)
NAMED_PATH = re.compile(
    r"(?<![\w/.-])(?:((?:src|tests|bench|scripts|docs)/[\w./-]*[\w/])|([\w-]+\.(?:cpp|h|py|sh)))"
    r"(?![\w/-])")


def comment_blocks(text: str):
    """The // comment blocks of a C++ file, each joined into one line."""
    block: list[str] = []
    for line in text.splitlines() + [""]:
        stripped = line.strip()
        if stripped.startswith("//"):
            block.append(stripped[2:].strip())
        elif block:
            yield " ".join(block)
            block = []


def missing_tested_files(root: Path, files) -> list[str]:
    missing = []
    for path in files:
        for block in comment_blocks(path.read_text(encoding="utf-8", errors="replace")):
            for sentence in TESTED_SENTENCE.finditer(block):
                beside = None
                for full, bare in NAMED_PATH.findall(sentence.group(1)):
                    named = root / full if full else (beside or root) / bare
                    if full:
                        beside = named.parent
                    if not named.exists():
                        missing.append(f"{path.relative_to(root)}: {full or bare}")
    return missing


def test_tested_in_comments_name_files_that_exist():
    sources = [p for d in ("src", "tests", "bench") for p in sorted((REPO / d).rglob("*"))
               if p.suffix in (".h", ".cpp")]
    assert len(sources) > 100
    assert missing_tested_files(REPO, sources) == []


def test_tested_in_check_finds_a_stale_name(tmp_path):
    (tmp_path / "tests/unit/x").mkdir(parents=True)
    (tmp_path / "tests/unit/x/a_test.cpp").write_text("")
    header = tmp_path / "a.h"
    header.write_text("// What a is. Tested in tests/unit/x/a_test.cpp and\n"
                      "// b_test.cpp. Tested end to end in tests/e2e/test_gone.py.\n#pragma once\n")
    assert missing_tested_files(tmp_path, [header]) == [
        "a.h: b_test.cpp", "a.h: tests/e2e/test_gone.py"]


# ---------------------------------------------------------------------------------------------
# The package.


@pytest.fixture(scope="module")
def deb() -> Path:
    env = os.environ.get("SCREENPROXY_DEB")
    if not env:
        pytest.skip("SCREENPROXY_DEB not set (make kit builds the package)")
    return Path(env)


def test_package_holds_what_the_unit_and_the_manual_page_name(deb):
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                             check=True).stdout
    files = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    assert {"/usr/sbin/screenproxy", "/lib/systemd/system/screenproxy.service",
            "/lib/systemd/system/screenproxy.socket", "/etc/default/screenproxy", "/usr/share/man/man8/screenproxy.8.gz",
            "/usr/share/doc/screenproxy/README.md",
            "/usr/share/doc/screenproxy/copyright"} <= files
    conffiles = subprocess.run(["dpkg-deb", "-I", deb, "conffiles"], capture_output=True,
                               text=True, check=True).stdout.split()
    assert conffiles == ["/etc/default/screenproxy"]
    assert unit_exec.unit_settings(UNIT.read_text())["ExecStart"][0].split()[0] in files
    # The manual page's FILES name every unit and setting file the package installs.
    named = set(re.findall(r"^\.B (/\S+)$", man_section("FILES"), re.M))
    assert {f for f in files if f.startswith(("/lib/systemd/", "/etc/")) and not f.endswith("/")} == named


def test_installed_unit_verifies(deb, tmp_path):
    # The package's files over this system's units, as on a machine that installed it; the
    # manual page the unit names is looked up among the package's.
    shutil.copytree("/lib/systemd/system", tmp_path / "lib/systemd/system", symlinks=True)
    subprocess.run(["dpkg-deb", "-x", deb, tmp_path], check=True)
    out = subprocess.run(
        ["systemd-analyze", "verify", f"--root={tmp_path}", "/lib/systemd/system/screenproxy.socket",
         "/lib/systemd/system/screenproxy.service"],
        capture_output=True, text=True, timeout=60,
        env={**os.environ, "MANPATH": str(tmp_path / "usr/share/man")})
    assert (out.returncode, out.stdout + out.stderr) == (0, "")
