"""Outgoing proxies, end to end: which exchanges go through HTTP_PROXY and which go direct
(NO_PROXY, loopback, localhost, the CGI guard), how an http proxy (tinyproxy) and a SOCKS5 proxy
(microsocks) are spoken to, with and without credentials, failures that name the proxy, and the
pooling of proxy connections. Credentials hold a password that is easy to grep for, and no log
line and no response byte may ever show it.

Everything runs on loopback. Loopback backends are never proxied, so the backend is named
backend.test, a name that only the processes started here resolve (to 127.0.0.1): screenproxy
and the real proxies run in a private mount namespace with their own /etc/hosts. Where that
cannot be set up (unshare or mount not permitted), the tests that need it are skipped. A small
counting relay in front of each real proxy counts the connections made to it and records the
bytes screenproxy sent it.
"""

from __future__ import annotations

import base64
import re
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import BEGIN, END, Backend, free_port, get, parse_head

BACKEND_NAME = "backend.test"
HOSTS = f"127.0.0.1 localhost\n::1 localhost\n127.0.0.1 {BACKEND_NAME}\n"
USER = "user"
SECRET = "S3cr3t-Grep-Me"
WRONG = "Wrong-" + SECRET
ESCAPED = "S3cr3t@Grep:Me"  # written "S3cr3t%40Grep%3AMe" in a URL
VIA_NAME = "e2e-tinyproxy"

REQUEST = get("/x?y=1", host="client.test", extra="X-Test: 1\r\n")
SCREENED = [BEGIN, "[queryValues] 1 false", END]


def basic(user: str, password: str) -> str:
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def secret_forms() -> list[bytes]:
    """Every form in which a password could leak: as written (every password here holds
    "S3cr3t"), and inside a Basic credential."""
    out = [b"S3cr3t"]
    for user, password in ((USER, SECRET), (USER, WRONG), ("nobody", SECRET), (USER, ESCAPED)):
        out.append(basic(user, password).split()[1].encode())
    return out


def assert_secret_kept(proxy, *responses) -> None:
    proxy.wait_log_settled()
    log = proxy.log_bytes()
    for form in secret_forms():
        assert form not in log, log
        for resp in responses:
            assert form not in resp.raw, resp.raw


def ask(proxy, data: bytes = REQUEST):
    c = proxy.client()
    try:
        return c.request(data)
    finally:
        c.close()


def dead_port() -> int:
    """A loopback port where nothing listens."""
    return free_port()


# --------------------------------------------------------------------------------------------
# The private /etc/hosts, the relay and the real proxies.


@pytest.fixture(scope="session")
def private_hosts(tmp_path_factory) -> list[str]:
    """A command prefix that runs a program (by exec, keeping its PID) in a private mount
    namespace whose /etc/hosts maps backend.test to 127.0.0.1; skips when that is not allowed."""
    path = tmp_path_factory.mktemp("hosts") / "hosts"
    path.write_text(HOSTS)
    prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
              'mount --bind "$0" /etc/hosts && exec "$@"', str(path)]
    try:
        probe = subprocess.run(prefix + ["getent", "hosts", BACKEND_NAME], capture_output=True,
                               timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        pytest.skip(f"a private /etc/hosts cannot be set up here: {e}")
    if probe.returncode != 0 or not probe.stdout.startswith(b"127.0.0.1"):
        pytest.skip("a private /etc/hosts needs unshare --mount and mount --bind, not permitted "
                    f"here: {probe.stderr.decode(errors='replace').strip()}")
    return prefix


class Relay:
    """A TCP relay on 127.0.0.1 in front of another loopback port. It counts the connections it
    accepts and records, per connection, the bytes its client sent; an end of stream from either
    side is passed on to the other."""

    def __init__(self, target_port: int):
        self.target_port = target_port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.received: list[bytearray] = []   # one per accepted connection
        self.socks: list[socket.socket] = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def accepted(self) -> int:
        with self.lock:
            return len(self.received)

    def _accept(self):
        while True:
            try:
                down, _ = self.listener.accept()
            except OSError:
                return
            record = bytearray()
            with self.lock:
                self.received.append(record)
                self.socks.append(down)
            threading.Thread(target=self._serve, args=(down, record), daemon=True).start()

    def _pump(self, src: socket.socket, dst: socket.socket, record) -> None:
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            if record is not None:
                with self.lock:
                    record += data
            try:
                dst.sendall(data)
            except OSError:
                break
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _serve(self, down: socket.socket, record) -> None:
        try:
            up = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
        except OSError:
            down.close()
            return
        up.settimeout(None)
        with self.lock:
            self.socks.append(up)
        back = threading.Thread(target=self._pump, args=(up, down, None), daemon=True)
        back.start()
        self._pump(down, up, record)
        back.join(10)
        up.close()
        down.close()

    def close(self) -> None:
        self.listener.close()
        with self.lock:
            socks = list(self.socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Daemon:
    """A real proxy program on a free loopback port, run with the private /etc/hosts; its output
    goes to a file. Ended by its PID."""

    def __init__(self, program: str, argv_for_port, prefix: list[str], workdir: Path):
        if shutil.which(program) is None:
            pytest.fail(f"{program} is not installed: run scripts/install-deps.sh", pytrace=False)
        self.log_path = workdir / f"{program}.log"
        for _ in range(5):
            self.port = free_port()
            with open(self.log_path, "wb") as log:
                self.proc = subprocess.Popen(prefix + argv_for_port(self.port),
                                             stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            if self._wait_ready():
                return
            self.stop()
        raise AssertionError(f"{program} did not start: {self.log_path.read_bytes()!r}")

    def _wait_ready(self, timeout: float = 10.0) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.01)
        return False

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()  # by PID: exactly this child
        self.proc.wait(timeout=10)


def start_tinyproxy(prefix, workdir: Path, credentials: bool) -> Daemon:
    workdir.mkdir(parents=True, exist_ok=True)
    conf = workdir / "tinyproxy.conf"

    def argv(port: int) -> list[str]:
        lines = [f"Port {port}", "Listen 127.0.0.1", "Timeout 10", "MaxClients 32",
                 "Allow 127.0.0.1", f'ViaProxyName "{VIA_NAME}"', "LogLevel Info"]
        if credentials:
            lines.append(f"BasicAuth {USER} {SECRET}")
        conf.write_text("\n".join(lines) + "\n")
        return ["tinyproxy", "-d", "-c", str(conf)]

    return Daemon("tinyproxy", argv, prefix, workdir)


def start_microsocks(prefix, workdir: Path, credentials: bool) -> Daemon:
    workdir.mkdir(parents=True, exist_ok=True)

    def argv(port: int) -> list[str]:
        auth = ["-u", USER, "-P", SECRET] if credentials else []
        return ["microsocks", "-i", "127.0.0.1", "-p", str(port)] + auth

    return Daemon("microsocks", argv, prefix, workdir)


@pytest.fixture(scope="module")
def tinyproxy(private_hosts, tmp_path_factory):
    d = start_tinyproxy(private_hosts, tmp_path_factory.mktemp("tinyproxy"), credentials=False)
    yield d
    d.stop()


@pytest.fixture(scope="module")
def tinyproxy_auth(private_hosts, tmp_path_factory):
    d = start_tinyproxy(private_hosts, tmp_path_factory.mktemp("tinyproxy-auth"),
                        credentials=True)
    yield d
    d.stop()


@pytest.fixture(scope="module")
def microsocks(private_hosts, tmp_path_factory):
    d = start_microsocks(private_hosts, tmp_path_factory.mktemp("microsocks"), credentials=False)
    yield d
    d.stop()


@pytest.fixture(scope="module")
def microsocks_auth(private_hosts, tmp_path_factory):
    d = start_microsocks(private_hosts, tmp_path_factory.mktemp("microsocks-auth"),
                         credentials=True)
    yield d
    d.stop()


@pytest.fixture
def relays():
    made: list[Relay] = []

    def make(daemon: Daemon) -> Relay:
        r = Relay(daemon.port)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


@pytest.fixture
def fake_proxy():
    """A recording server standing in for an http proxy: it answers every request itself (200
    "ok", keeping the connection), so what screenproxy sends a proxy can be read exactly."""
    b = Backend()
    yield b
    b.close()


def by_name(backend: Backend) -> str:
    return f"http://{BACKEND_NAME}:{backend.port}"


def absolute_target(backend: Backend) -> str:
    return f"{by_name(backend)}/x?y=1"


def via_tinyproxy(req) -> bool:
    vias = req.headers.get_all("Via")
    assert all(re.fullmatch(rf"1\.1 {VIA_NAME} \(tinyproxy/[\d.]+\)", v) for v in vias), vias
    return len(vias) == 1


def assert_forwarded_as_sent(req) -> None:
    """What the client sent, as the backend must get it whatever the way."""
    assert req.head.split(b"\r\n")[0] == b"GET /x?y=1 HTTP/1.1"
    assert req.headers.get_all("X-Test") == ["1"]
    assert req.headers.get_all("X-Forwarded-For") == ["127.0.0.1"]
    assert "Proxy-Authorization" not in req.headers


# --------------------------------------------------------------------------------------------
# An http proxy: absolute-form requests, Basic credentials from the proxy URL.


@pytest.mark.parametrize("env, credentials", [
    ({"HTTP_PROXY": "http://127.0.0.1:{relay}"}, None),
    # Read again with http:// in front; the lower-case variable when the upper-case one is unset.
    ({"http_proxy": "127.0.0.1:{relay}"}, None),
    # The upper-case variable wins over the lower-case one, unless it is empty.
    ({"HTTP_PROXY": "http://127.0.0.1:{relay}", "http_proxy": "http://127.0.0.1:{dead}"}, None),
    ({"HTTP_PROXY": "", "http_proxy": "http://127.0.0.1:{relay}"}, None),
    ({"HTTP_PROXY": f"http://{USER}:{SECRET}@127.0.0.1:{{relay}}"}, SECRET),
], ids=["http-url", "without-scheme", "upper-case-wins", "empty-upper-case", "credentials"])
def test_http_proxy_carries_the_request_in_absolute_form(proxies, backend, private_hosts,
                                                         tinyproxy, tinyproxy_auth, relays, env,
                                                         credentials):
    relay = relays(tinyproxy_auth if credentials else tinyproxy)
    env = {k: v.format(relay=relay.port, dead=dead_port()) for k, v in env.items()}
    proxy = proxies.start(backend=by_name(backend), env=env, prefix=private_hosts)
    resp = ask(proxy)
    assert (resp.status, resp.body) == (200, b"ok")
    assert via_tinyproxy(resp)  # the answer came back through tinyproxy too
    # What the proxy got: the absolute URL as the target, the client's Host, and the credentials
    # of the proxy URL (none without).
    assert relay.accepted == 1
    start, fields = parse_head(bytes(relay.received[0]).split(b"\r\n\r\n")[0] + b"\r\n\r\n")
    assert start == f"GET {absolute_target(backend)} HTTP/1.1"
    sent = [(n.lower(), v) for n, v in fields]
    assert ("host", "client.test") in sent
    assert [v for n, v in sent if n == "proxy-authorization"] == (
        [basic(USER, credentials)] if credentials else [])
    # What the backend got: the request in origin form, through tinyproxy.
    [req] = backend.requests
    assert_forwarded_as_sent(req)
    assert via_tinyproxy(req)
    assert proxy.request_lines() == SCREENED
    assert_secret_kept(proxy, resp)


@pytest.mark.parametrize("userinfo, credential", [
    ("us%65r:S3cr3t%40Grep%3AMe@", f"{USER}:{ESCAPED}"),  # decoded from the URL
    (f"{USER}@", f"{USER}:"),                               # a user without a password
    (f"{USER}:@", f"{USER}:"),
], ids=["percent-encoded", "user-only", "empty-password"])
def test_basic_credentials_are_read_from_the_proxy_url(proxies, backend, fake_proxy, userinfo,
                                                       credential):
    proxy = proxies.start(backend=by_name(backend),
                          env={"HTTP_PROXY": f"http://{userinfo}127.0.0.1:{fake_proxy.port}"})
    resp = ask(proxy)
    assert (resp.status, resp.body) == (200, b"ok")
    [req] = fake_proxy.requests
    assert req.target == absolute_target(backend)
    assert req.headers.get_all("Proxy-Authorization") == [
        "Basic " + base64.b64encode(credential.encode()).decode()]
    assert_secret_kept(proxy, resp)


@pytest.mark.parametrize("userinfo, status", [
    # tinyproxy asks for credentials with 407, and answers credentials it refuses with 401.
    ("", "407 Proxy Authentication Required"),
    (f"{USER}:{WRONG}@", "401 Unauthorized"),
    (f"nobody:{SECRET}@", "401 Unauthorized"),
], ids=["no-credentials", "wrong-password", "wrong-user"])
def test_http_proxy_refusal_is_relayed_as_the_response(proxies, backend, private_hosts,
                                                       tinyproxy_auth, relays, userinfo, status):
    relay = relays(tinyproxy_auth)
    proxy = proxies.start(backend=by_name(backend), prefix=private_hosts,
                          env={"HTTP_PROXY": f"http://{userinfo}127.0.0.1:{relay.port}"})
    resp = ask(proxy)
    # The proxy's own answer reaches the client like any response, and is no failure of the
    # exchange (no proxy-error line).
    assert resp.status_line == "HTTP/1.1 " + status
    assert f"<title>{status}</title>".encode() in resp.body
    assert b"Generated by tinyproxy" in resp.body
    assert relay.accepted == 1
    assert backend.conns == []
    assert proxy.request_lines() == SCREENED
    assert_secret_kept(proxy, resp)


# --------------------------------------------------------------------------------------------
# A SOCKS5 proxy: the backend asked for by name, with username/password when the URL has them.


def socks_connect_request(port: int) -> bytes:
    name = BACKEND_NAME.encode()
    return b"\x05\x01\x00\x03" + bytes([len(name)]) + name + port.to_bytes(2, "big")


@pytest.mark.parametrize("credentials", [False, True], ids=["no-auth", "username-password"])
def test_socks5_proxy_connects_to_the_backend_by_name(proxies, backend, private_hosts,
                                                      microsocks, microsocks_auth, relays,
                                                      credentials):
    relay = relays(microsocks_auth if credentials else microsocks)
    userinfo = f"{USER}:{SECRET}@" if credentials else ""
    proxy = proxies.start(backend=by_name(backend), prefix=private_hosts,
                          env={"HTTP_PROXY": f"socks5://{userinfo}127.0.0.1:{relay.port}"})
    resp = ask(proxy)
    assert (resp.status, resp.body) == (200, b"ok")
    # The handshake: the methods offered, the password sub-negotiation (RFC 1929) when the URL
    # has credentials, then CONNECT to the backend's name for the proxy to resolve; then the
    # request itself, in origin form.
    if credentials:
        handshake = (b"\x05\x02\x00\x02" + bytes([1, len(USER)]) + USER.encode()
                     + bytes([len(SECRET)]) + SECRET.encode())
    else:
        handshake = b"\x05\x01\x00"
    handshake += socks_connect_request(backend.port)
    assert relay.accepted == 1
    sent = bytes(relay.received[0])
    assert sent.startswith(handshake), sent
    assert sent[len(handshake):].startswith(b"GET /x?y=1 HTTP/1.1\r\n")
    [req] = backend.requests
    assert_forwarded_as_sent(req)
    assert "Via" not in req.headers
    assert proxy.request_lines() == SCREENED
    assert_secret_kept(proxy, resp)


@pytest.mark.parametrize("userinfo, reason", [
    (f"{USER}:{WRONG}@", "user name and password refused"),
    ("", "the proxy requires authentication, and its URL has no user name"),
], ids=["wrong-password", "no-credentials"])
def test_socks5_proxy_refusing_the_credentials_fails_with_502(proxies, backend, private_hosts,
                                                              microsocks_auth, relays, userinfo,
                                                              reason):
    relay = relays(microsocks_auth)
    proxy = proxies.start(backend=by_name(backend), prefix=private_hosts,
                          env={"HTTP_PROXY": f"socks5://{userinfo}127.0.0.1:{relay.port}"})
    resp = ask(proxy)
    assert (resp.status, resp.body) == (502, b"")
    assert backend.conns == []
    assert proxy.request_lines() == SCREENED + [
        f"http: proxy error: socks connect via proxy socks5://127.0.0.1:{relay.port}: {reason}"]
    assert_secret_kept(proxy, resp)


# --------------------------------------------------------------------------------------------
# Which exchanges go direct.


@pytest.mark.parametrize("variables, proxied", [
    ({"NO_PROXY": BACKEND_NAME}, False),
    ({"NO_PROXY": ".test"}, False),
    ({"NO_PROXY": "*.test"}, False),
    ({"NO_PROXY": "*"}, False),
    ({"NO_PROXY": f"{BACKEND_NAME}:{{port}}"}, False),
    ({"no_proxy": " other.test , BACKEND.Test "}, False),
    ({"NO_PROXY": "other.test"}, True),
    ({"NO_PROXY": f"{BACKEND_NAME}:{{other}}"}, True),
    ({"NO_PROXY": f".{BACKEND_NAME}"}, True),
    ({"NO_PROXY": "127.0.0.1,127.0.0.0/8"}, True),
    ({"NO_PROXY": "other.test", "no_proxy": BACKEND_NAME}, True),
], ids=["name", "dot-suffix", "star-dot-suffix", "star", "name-with-its-port",
        "lower-case-variable-list", "other-name", "other-port", "subdomains-only",
        "addresses-never-match-a-name", "upper-case-wins"])
def test_exclusion_list_decides_between_proxy_and_direct(proxies, backend, private_hosts,
                                                         tinyproxy, relays, variables, proxied):
    relay = relays(tinyproxy)
    env = {k: v.format(port=backend.port, other=dead_port()) for k, v in variables.items()}
    env["HTTP_PROXY"] = f"http://127.0.0.1:{relay.port}"
    proxy = proxies.start(backend=by_name(backend), env=env, prefix=private_hosts)
    resp = ask(proxy)
    assert (resp.status, resp.body) == (200, b"ok")
    [req] = backend.requests
    assert_forwarded_as_sent(req)
    assert via_tinyproxy(req) == proxied
    assert relay.accepted == (1 if proxied else 0)
    assert proxy.request_lines() == SCREENED


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_loopback_and_localhost_backends_are_never_proxied(proxies, backend, fake_proxy, host):
    proxy = proxies.start(backend=f"http://{host}:{backend.port}",
                          env={"HTTP_PROXY": fake_proxy.url})
    resp = ask(proxy)
    assert (resp.status, resp.body) == (200, b"ok")
    [req] = backend.requests
    assert_forwarded_as_sent(req)
    assert fake_proxy.conns == []
    assert proxy.request_lines() == SCREENED


# --------------------------------------------------------------------------------------------
# Refusals and failures.


@pytest.mark.parametrize("host", [BACKEND_NAME, "127.0.0.1"])
def test_cgi_environment_refuses_the_http_proxy(proxies, backend, fake_proxy, host):
    proxy = proxies.start(backend=f"http://{host}:{backend.port}",
                          env={"HTTP_PROXY": fake_proxy.url, "REQUEST_METHOD": "GET"})
    for _ in range(2):  # every exchange, not only the first
        resp = ask(proxy)
        assert (resp.status, resp.body) == (502, b"")
    assert fake_proxy.conns == [] and backend.conns == []
    lines = proxy.request_lines()
    assert lines[:3] == SCREENED and lines[4:7] == SCREENED
    for line in (lines[3], lines[7]):
        assert line.startswith("http: proxy error: refusing to use the http proxy"), line
        assert "CGI environment" in line
    assert len(lines) == 8


@pytest.mark.parametrize("env, proxied", [
    ({"REQUEST_METHOD": "", "HTTP_PROXY": "{proxy}"}, True),    # set but empty: no CGI
    ({"REQUEST_METHOD": "GET", "HTTPS_PROXY": "{proxy}"}, False),  # only the http proxy counts
], ids=["empty-request-method", "https-proxy-only"])
def test_cgi_guard_needs_request_method_and_an_http_proxy(proxies, backend, fake_proxy, env,
                                                          proxied):
    env = {k: v.format(proxy=fake_proxy.url) for k, v in env.items()}
    proxy = proxies.start(backend=by_name(backend) if proxied else backend.url, env=env)
    resp = ask(proxy)
    assert (resp.status, resp.body) == (200, b"ok")
    if proxied:
        [req] = fake_proxy.requests
        assert req.target == absolute_target(backend)
    else:
        [req] = backend.requests
        assert req.target == "/x?y=1"
    assert proxy.request_lines() == SCREENED


REFUSED = "proxyconnect tcp: dial tcp 127.0.0.1:{port}: connect: connection refused"


@pytest.mark.parametrize("scheme, userinfo, error", [
    ("http", f"{USER}:{SECRET}@", REFUSED),
    ("http", f"{USER}:S3cr3t%40Grep%3AMe@", REFUSED),
    ("socks5", f"{USER}:{SECRET}@", REFUSED),
    ("socks4", f"{USER}:{SECRET}@",
     'proxy socks4://127.0.0.1:{port} has the unsupported scheme "socks4": only http, https and '
     "socks5 proxies are spoken to"),
], ids=["http", "http-escaped-password", "socks5", "unsupported-scheme"])
def test_unusable_proxy_fails_with_502_naming_it_without_its_password(proxies, backend, scheme,
                                                                      userinfo, error):
    port = dead_port()
    proxy = proxies.start(backend=by_name(backend),
                          env={"HTTP_PROXY": f"{scheme}://{userinfo}127.0.0.1:{port}"})
    resp = ask(proxy)
    assert (resp.status, resp.body) == (502, b"")
    assert backend.conns == []
    assert proxy.request_lines() == SCREENED + ["http: proxy error: " + error.format(port=port)]
    assert_secret_kept(proxy, resp)


# --------------------------------------------------------------------------------------------
# Pooling: connections to a proxy are kept and reused like those to a backend.


def three_requests(proxy) -> list:
    c = proxy.client()
    try:
        return [c.request(get(f"/n{i}", host="client.test")) for i in range(3)]
    finally:
        c.close()


def test_http_proxy_connection_is_reused(proxies, backend, fake_proxy):
    proxy = proxies.start(backend=by_name(backend),
                          env={"HTTP_PROXY": f"http://{USER}:{SECRET}@127.0.0.1:{fake_proxy.port}"})
    responses = three_requests(proxy)
    assert [(r.status, r.body) for r in responses] == [(200, b"ok")] * 3
    assert len(fake_proxy.conns) == 1
    reqs = fake_proxy.conns[0].requests
    assert [r.target for r in reqs] == [f"{by_name(backend)}/n{i}" for i in range(3)]
    assert all(r.headers.get_all("Proxy-Authorization") == [basic(USER, SECRET)] for r in reqs)
    assert backend.conns == []
    assert_secret_kept(proxy, *responses)


def test_proxy_that_closes_after_each_response_gets_a_connection_per_request(
        proxies, backend, private_hosts, tinyproxy, relays):
    # tinyproxy ends every client connection after one response, without saying so in the
    # response: each next GET finds its pooled connection closed and is sent again on a new one.
    relay = relays(tinyproxy)
    proxy = proxies.start(backend=by_name(backend), prefix=private_hosts,
                          env={"HTTP_PROXY": f"http://127.0.0.1:{relay.port}"})
    responses = three_requests(proxy)
    assert [(r.status, r.body) for r in responses] == [(200, b"ok")] * 3
    assert relay.accepted == 3
    assert [r.target for r in backend.requests] == [f"/n{i}" for i in range(3)]
    assert not any(ln.startswith("http: proxy error") for ln in proxy.request_lines())


def test_socks5_connection_is_reused(proxies, backend, private_hosts, microsocks_auth, relays):
    relay = relays(microsocks_auth)
    proxy = proxies.start(backend=by_name(backend), prefix=private_hosts,
                          env={"HTTP_PROXY": f"socks5://{USER}:{SECRET}@127.0.0.1:{relay.port}"})
    responses = three_requests(proxy)
    assert [(r.status, r.body) for r in responses] == [(200, b"ok")] * 3
    assert relay.accepted == 1
    assert len(backend.conns) == 1
    assert [r.target for r in backend.conns[0].requests] == [f"/n{i}" for i in range(3)]
    assert_secret_kept(proxy, *responses)


# --------------------------------------------------------------------------------------------
# https backends: a CONNECT tunnel through an http or https proxy, TLS to the backend inside it;
# through SOCKS5 the same TLS on the connection the proxy made. https proxies are stood in for by
# a TLS-terminating relay in front of tinyproxy.

from test_https_backends import TlsBackend, certs, server_context  # noqa: E402,F401


class TlsRelay(Relay):
    """A relay that speaks TLS to its client (an https proxy in front of tinyproxy)."""

    def __init__(self, target_port: int, ctx):
        self.ctx = ctx
        super().__init__(target_port)

    def _serve(self, down, record) -> None:
        try:
            down = self.ctx.wrap_socket(down, server_side=True)
        except OSError:
            down.close()
            return
        super()._serve(down, record)


@pytest.fixture
def tls_backend(certs):
    b = TlsBackend(server_context(certs, "good"))
    yield b
    b.close()


def https_by_name(backend) -> str:
    return f"https://{BACKEND_NAME}:{backend.port}"


def connect_head(backend, credentials=None) -> bytes:
    target = f"{BACKEND_NAME}:{backend.port}"
    head = f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n"
    if credentials:
        head += f"Proxy-Authorization: {basic(USER, credentials)}\r\n"
    return (head + "\r\n").encode()


@pytest.mark.parametrize("credentials", [None, SECRET], ids=["no-auth", "credentials"])
def test_https_backend_through_a_connect_tunnel(proxies, tls_backend, private_hosts, tinyproxy,
                                                tinyproxy_auth, relays, certs, credentials):
    relay = relays(tinyproxy_auth if credentials else tinyproxy)
    userinfo = f"{USER}:{credentials}@" if credentials else ""
    proxy = proxies.start(backend=https_by_name(tls_backend), prefix=private_hosts,
                          env={"HTTPS_PROXY": f"http://{userinfo}127.0.0.1:{relay.port}",
                               "SSL_CERT_FILE": str(certs / "ca.pem")})
    responses = three_requests(proxy)
    assert [(r.status, r.body) for r in responses] == [(200, b"ok")] * 3
    # One tunnel carried the three requests, encrypted end to end: the proxy saw the CONNECT and
    # then only TLS records.
    assert relay.accepted == 1
    sent = bytes(relay.received[0])
    assert sent.startswith(connect_head(tls_backend, credentials)), sent[:200]
    assert b"/n0" not in sent and sent[len(connect_head(tls_backend, credentials))] == 0x16
    assert [r.target for r in tls_backend.requests] == [f"/n{i}" for i in range(3)]
    assert len({r.conn.id for r in tls_backend.requests}) == 1
    assert not any(ln.startswith("http: proxy error") for ln in proxy.request_lines())
    assert_secret_kept(proxy, *responses)


@pytest.mark.parametrize("userinfo", ["", f"{USER}:{WRONG}@"], ids=["no-credentials", "wrong"])
def test_refused_connect_fails_with_the_proxys_status(proxies, tls_backend, private_hosts,
                                                      tinyproxy_auth, relays, certs, userinfo):
    relay = relays(tinyproxy_auth)
    proxy = proxies.start(backend=https_by_name(tls_backend), prefix=private_hosts,
                          env={"HTTPS_PROXY": f"http://{userinfo}127.0.0.1:{relay.port}",
                               "SSL_CERT_FILE": str(certs / "ca.pem")})
    resp = ask(proxy)
    assert (resp.status, resp.body) == (502, b"")
    assert tls_backend.conns == []
    lines = proxy.request_lines()
    assert lines[:3] == SCREENED and len(lines) == 4, lines
    status = "401 Unauthorized" if userinfo else "407 Proxy Authentication Required"
    assert lines[3] == (f"http: proxy error: proxyconnect: proxy http://127.0.0.1:{relay.port} "
                        f"refused the tunnel to {BACKEND_NAME}:{tls_backend.port}: {status}")
    assert_secret_kept(proxy, resp)


@pytest.mark.parametrize("https_backend", [True, False], ids=["https-backend", "http-backend"])
def test_https_proxy(proxies, backend, tls_backend, private_hosts, tinyproxy_auth, certs,
                     https_backend):
    relay = TlsRelay(tinyproxy_auth.port, server_context(certs, "good"))
    try:
        target = tls_backend if https_backend else backend
        variable = "HTTPS_PROXY" if https_backend else "HTTP_PROXY"
        proxy = proxies.start(backend=https_by_name(target) if https_backend else by_name(target),
                              prefix=private_hosts,
                              env={variable: f"https://{USER}:{SECRET}@127.0.0.1:{relay.port}",
                                   "SSL_CERT_FILE": str(certs / "ca.pem")})
        resp = ask(proxy)
        assert (resp.status, resp.body) == (200, b"ok")
        [req] = target.requests
        assert_forwarded_as_sent(req)
        sent = bytes(relay.received[0])
        if https_backend:
            # TLS to the backend inside TLS to the proxy: the proxy saw the CONNECT, then records.
            assert sent.startswith(connect_head(target, SECRET)), sent[:200]
            assert b"/x?y=1" not in sent
        else:
            assert sent.startswith(f"GET {absolute_target(target)} HTTP/1.1\r\n".encode())
        assert_secret_kept(proxy, resp)
    finally:
        relay.close()


def test_https_proxy_with_a_certificate_for_another_name_is_refused(proxies, tls_backend,
                                                                    private_hosts, tinyproxy,
                                                                    certs):
    relay = TlsRelay(tinyproxy.port, server_context(certs, "other"))
    try:
        proxy = proxies.start(backend=https_by_name(tls_backend), prefix=private_hosts,
                              env={"HTTPS_PROXY": f"https://{USER}:{SECRET}@127.0.0.1:{relay.port}",
                                   "SSL_CERT_FILE": str(certs / "ca.pem")})
        resp = ask(proxy)
        assert (resp.status, resp.body) == (502, b"")
        lines = proxy.request_lines()
        assert lines[3] == (f"http: proxy error: proxyconnect: proxy https://127.0.0.1:{relay.port}:"
                            f" tls: certificate of 127.0.0.1:{relay.port} not accepted: "
                            "IP address mismatch"), lines
        assert tls_backend.conns == []
        assert_secret_kept(proxy, resp)
    finally:
        relay.close()


def test_https_backend_through_socks5(proxies, tls_backend, private_hosts, microsocks, relays,
                                      certs):
    relay = relays(microsocks)
    proxy = proxies.start(backend=https_by_name(tls_backend), prefix=private_hosts,
                          env={"HTTPS_PROXY": f"socks5://127.0.0.1:{relay.port}",
                               "SSL_CERT_FILE": str(certs / "ca.pem")})
    responses = three_requests(proxy)
    assert [(r.status, r.body) for r in responses] == [(200, b"ok")] * 3
    assert relay.accepted == 1
    assert bytes(relay.received[0]).startswith(b"\x05\x01\x00" +
                                               socks_connect_request(tls_backend.port))
    assert [r.target for r in tls_backend.requests] == [f"/n{i}" for i in range(3)]


def test_http2_inside_a_connect_tunnel(proxies, private_hosts, tinyproxy, relays, certs,
                                       tmp_path):
    from test_h2_backends import Nginx

    nginx = Nginx(certs, tmp_path)
    relay = relays(tinyproxy)
    try:
        proxy = proxies.start(backend=f"https://{BACKEND_NAME}:{nginx.port}",
                              prefix=private_hosts,
                              env={"HTTPS_PROXY": f"http://127.0.0.1:{relay.port}",
                                   "SSL_CERT_FILE": str(certs / "ca.pem")})
        responses = three_requests(proxy)
        assert [r.status for r in responses] == [404] * 3  # nginx has no /n0: it answered
        log = nginx.wait_log(lambda lg: len(lg) >= 3)
        assert [(e[1], e[4]) for e in log] == [("HTTP/2.0", f"/n{i}") for i in range(3)]
        assert len({e[0] for e in log}) == 1
        assert relay.accepted == 1
    finally:
        nginx.stop()
