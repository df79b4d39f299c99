"""The operator's kit agrees with itself: the manual page, the usage text of `screenproxy -h` and
the README's tables name the same options with the same defaults, the same environment variables
and the same exit statuses; the systemd unit and its settings file give the proxy those options;
the .deb holds what the unit and the manual page name. (The package installed and run in a
fresh Debian root: install_test.sh, `make test-package`.) The demo tour gets the answers it shows.

Run by `make kit` (part of `make test`) with SCREENPROXY_BIN and SCREENPROXY_DEB set.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(Path(__file__).resolve().parent))
import unit_exec  # noqa: E402

MAN = REPO / "docs" / "screenproxy.8"
UNIT = REPO / "packaging" / "screenproxy.service"
SETTINGS = REPO / "packaging" / "screenproxy.default"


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


def test_environment_variables_agree():
    assert man_environment() == readme_environment()


def test_exit_statuses_agree():
    man = set(re.findall(r"^\.TP\n\.B (\d+)$", man_section("EXIT STATUS"), re.M))
    readme = {row[0] for row in readme_table("Exit statuses")}
    assert man == readme and man


# ---------------------------------------------------------------------------------------------
# The unit and its settings file.


def test_unit_starts_the_proxy_with_the_defaults_of_the_usage_text():
    argv, env = unit_exec.service(UNIT, Path("/nonexistent"),
                                  {"/etc/default/screenproxy": SETTINGS})
    assert argv[0] == "/usr/sbin/screenproxy"
    given = dict(zip(argv[1::2], argv[2::2]))
    assert {k.lstrip("-") for k in given} == set(usage_options())
    assert {k.lstrip("-"): v for k, v in given.items()} == usage_options()
    # Every variable the settings file sets, or shows commented out, is one the proxy or the
    # unit reads.
    shown = set(re.findall(r"^#?([A-Z_]+)=", SETTINGS.read_text(), re.M))
    unit_vars = set(re.findall(r"\$\{(\w+)\}", unit_exec.unit_settings(UNIT.read_text())["ExecStart"][0]))
    assert unit_vars <= set(env)
    assert shown - unit_vars <= readme_environment()
    assert {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"} <= shown


def test_unit_hardening():
    s = unit_exec.unit_settings(UNIT.read_text())
    for key, value in {"DynamicUser": "yes", "PrivateTmp": "yes", "ProtectSystem": "strict",
                       "ProtectHome": "yes", "NoNewPrivileges": "yes", "CapabilityBoundingSet": "",
                       "Restart": "on-failure", "StandardError": "journal",
                       "EnvironmentFile": "/etc/default/screenproxy"}.items():
        assert s.get(key) == [value], key
    assert int(s["LimitNOFILE"][0]) >= 65536
    # The proxy ends within a second of SIGTERM, after its log: the stop timeout leaves room.
    assert int(s["TimeoutStopSec"][0].rstrip("s")) >= 2
    assert "AmbientCapabilities" not in s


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
    # The same binary and options from the same variables as the package's unit.
    assert command.replace('"', "").replace("exec ", "").replace(" $@", "") == \
        unit_command.replace("${", "$").replace("}", "")
    env = dict(re.findall(r"(\w+)=(\S+)", " ".join(c["ENV"])))
    usage = usage_options()
    assert env["SCREENPROXY_PORT"] == usage["port"] == c["EXPOSE"][0]
    assert env["SCREENPROXY_BACKEND"] == usage["backend"]
    assert env["TMPDIR"] == "/tmp" and c["VOLUME"] == ["/tmp"]
    user = c["USER"][0].split(":")[0]
    assert user != "0" and user != "root"


def test_kubernetes_sidecar_agrees_with_the_image():
    yaml = pytest.importorskip("yaml")
    docs = [d for f in sorted(MANIFESTS.glob("*.yaml")) for d in yaml.safe_load_all(f.read_text())]
    deployment = next(d for d in docs if d["kind"] == "Deployment")
    service = next(d for d in docs if d["kind"] == "Service")
    pod = deployment["spec"]["template"]
    containers = {c["name"]: c for c in pod["spec"]["containers"]}
    proxy, app = containers["screenproxy"], containers["app"]
    assert proxy["image"] == image_name()
    assert proxy["image"].endswith(":" + project_version())
    env = {e["name"]: e["value"] for e in proxy["env"]}
    image_env = dict(re.findall(r"(\w+)=(\S+)", " ".join(containerfile()["ENV"])))
    assert set(env) <= set(image_env)
    ports = {p["name"]: p["containerPort"] for p in proxy["ports"]}
    assert str(ports["proxy"]) == env["SCREENPROXY_PORT"] == containerfile()["EXPOSE"][0]
    # The backend is the application in the same Pod, on loopback.
    assert env["SCREENPROXY_BACKEND"] == f"http://127.0.0.1:{app['ports'][0]['containerPort']}"
    # The Service reaches the Pods through the proxy only.
    assert service["spec"]["selector"].items() <= pod["metadata"]["labels"].items()
    assert [p["targetPort"] for p in service["spec"]["ports"]] == ["proxy"]
    # The proxy's probes open a connection and send no request: no screening lines.
    for probe in ("livenessProbe", "readinessProbe"):
        assert set(proxy[probe]) - {"periodSeconds", "failureThreshold"} == {"tcpSocket"}
        assert proxy[probe]["tcpSocket"]["port"] in ("proxy", ports["proxy"])
    # The application's health check is asked on its own port, not through the proxy.
    assert app["readinessProbe"]["httpGet"]["port"] == app["ports"][0]["containerPort"]
    # TMPDIR writable on a read-only root.
    assert proxy["securityContext"]["readOnlyRootFilesystem"] is True
    assert {m["mountPath"] for m in proxy["volumeMounts"]} == {"/tmp"}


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
            "/etc/default/screenproxy", "/usr/share/man/man8/screenproxy.8.gz",
            "/usr/share/doc/screenproxy/README.md",
            "/usr/share/doc/screenproxy/copyright"} <= files
    conffiles = subprocess.run(["dpkg-deb", "-I", deb, "conffiles"], capture_output=True,
                               text=True, check=True).stdout.split()
    assert conffiles == ["/etc/default/screenproxy"]
    assert unit_exec.unit_settings(UNIT.read_text())["ExecStart"][0].split()[0] in files


def test_installed_unit_verifies(deb, tmp_path):
    # The package's files over this system's units, as on a machine that installed it; the
    # manual page the unit names is looked up among the package's.
    shutil.copytree("/lib/systemd/system", tmp_path / "lib/systemd/system", symlinks=True)
    subprocess.run(["dpkg-deb", "-x", deb, tmp_path], check=True)
    out = subprocess.run(
        ["systemd-analyze", "verify", f"--root={tmp_path}", "/lib/systemd/system/screenproxy.service"],
        capture_output=True, text=True, timeout=60,
        env={**os.environ, "MANPATH": str(tmp_path / "usr/share/man")})
    assert (out.returncode, out.stdout + out.stderr) == (0, "")
