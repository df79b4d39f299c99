"""Outgoing proxy selection from the environment. Every address here is on loopback: the scripted
"proxy" is a second recording server, and a proxied backend is named by this machine's host name,
which must resolve to a loopback address (else the test is skipped)."""

import ipaddress
import socket

import pytest

from conftest import Backend, get

pytestmark = pytest.mark.skip(reason="proxy selection from environment variables is not on main "
                                     "yet")


@pytest.fixture
def fake_proxy():
    b = Backend()
    yield b
    b.close()


def loopback_host_name() -> str:
    name = socket.gethostname()
    try:
        addrs = {ai[4][0] for ai in socket.getaddrinfo(name, None, socket.AF_INET)}
    except OSError:
        addrs = set()
    if not addrs or not all(ipaddress.ip_address(a).is_loopback for a in addrs):
        pytest.skip(f"host name {name!r} does not resolve to loopback only")
    return name


@pytest.mark.parametrize("by_name, env, via_proxy", [
    (False, {"HTTP_PROXY": "{proxy}"}, False),          # a loopback IP is never proxied
    (True, {"HTTP_PROXY": "{proxy}"}, True),
    (True, {"http_proxy": "127.0.0.1:{port}"}, True),   # read again with http:// in front
    (True, {"HTTP_PROXY": "{proxy}", "NO_PROXY": "*"}, False),
    (True, {"HTTP_PROXY": "{proxy}", "no_proxy": " {name} "}, False),
    (True, {"HTTP_PROXY": "{proxy}", "NO_PROXY": "{name}:1"}, True),  # port must be equal
], ids=["loopback-ip-direct", "name-via-proxy", "setting-without-scheme", "no-proxy-star",
        "no-proxy-name", "no-proxy-other-port"])
def test_proxy_is_chosen_from_the_environment(proxies, backend, fake_proxy, by_name, env,
                                              via_proxy):
    name = loopback_host_name() if by_name else "127.0.0.1"
    values = {"proxy": fake_proxy.url, "port": fake_proxy.port, "name": name}
    env = {k: v.format(**values) for k, v in env.items()}
    proxy = proxies.start(backend=f"http://{name}:{backend.port}", env=env)
    resp = proxy.client().request(get("/x?y=1", host="client.test"))
    assert resp.status == 200
    if via_proxy:
        assert backend.requests == []
        [req] = fake_proxy.requests
        target = f"http://{name}:{backend.port}/x?y=1"
        assert req.head.split(b"\r\n")[0] == f"GET {target} HTTP/1.1".encode()
    else:
        assert fake_proxy.requests == []
        [req] = backend.requests
        assert req.target == "/x?y=1"


def test_cgi_environment_refuses_the_http_proxy(proxies, backend, fake_proxy):
    proxy = proxies.start(backend=backend.url,
                          env={"HTTP_PROXY": fake_proxy.url, "REQUEST_METHOD": "GET"})
    resp = proxy.client().request(get("/"))
    assert (resp.status, resp.body) == (502, b"")
    assert backend.requests == [] and fake_proxy.requests == []
    assert proxy.request_lines()[-1].startswith("http: proxy error: ")
