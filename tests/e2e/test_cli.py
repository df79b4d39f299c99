"""The command line: help, option errors, start-up and fatal lines, exit statuses."""

import datetime
import os
import signal
import socket
import time

import pytest

from conftest import BEGIN, END, LOG_PREFIX, free_port, get, process_tcp_sockets

DEFAULT_BACKEND = "http://127.0.0.1:8000"


def usage(argv0: str) -> bytes:
    return (
        f"Usage of {argv0}:\n"
        "  -backend string\n"
        "    \tthe backend URL to proxy to, e.g., 'http://127.0.0.1:8000' "
        "(default \"http://127.0.0.1:8000\")\n"
        "  -port string\n"
        "    \tthe port to listen on, e.g., '9000' (default \"9000\")\n"
    ).encode()


def stripped_lines(stderr: bytes) -> list[str]:
    """The lines of a diagnostic output, each checked for and stripped of its date and time."""
    out = []
    for raw in stderr.decode().splitlines():
        m = LOG_PREFIX.match(raw.encode())
        assert m, f"line without date and time: {raw!r}"
        out.append(raw[m.end():])
    return out


@pytest.mark.parametrize("args", [["-h"], ["-help"], ["--help"], ["--h"], ["-help=yes"],
                                  ["-port", "1", "-h", "-port"]])
def test_help_writes_usage_and_exits_0(proxies, binary, args):
    status, err = proxies.run(args)
    assert (status, err) == (0, usage(str(binary)))


def test_usage_names_the_program_as_invoked(proxies):
    status, err = proxies.run(["-h"], argv0="some/other-name")
    assert (status, err) == (0, usage("some/other-name"))


@pytest.mark.parametrize("args, message", [
    (["-verbose"], "flag provided but not defined: -verbose"),
    (["--verbose=1"], "flag provided but not defined: -verbose"),
    (["-port"], "flag needs an argument: -port"),
    (["-port", "1", "-backend"], "flag needs an argument: -backend"),
    (["---port"], "bad flag syntax: ---port"),
    (["-=9000"], "bad flag syntax: -=9000"),
])
def test_option_error_writes_message_and_usage_and_exits_2(proxies, binary, args, message):
    status, err = proxies.run(args)
    assert (status, err) == (2, message.encode() + b"\n" + usage(str(binary)))


@pytest.mark.parametrize("backend, reason", [
    ("127.0.0.1:8000", "first path segment in URL cannot contain colon"),
    (":x", "missing protocol scheme"),
])
def test_unparsable_backend_is_fatal_before_start_up(proxies, backend, reason):
    status, err = proxies.run(["-port", str(free_port()), f"-backend={backend}"])
    assert status == 1
    assert stripped_lines(err) == [f'Error parsing backend URL: parse "{backend}": {reason}']


@pytest.mark.parametrize("name, value, bounds", [
    *(("SCREENPROXY_LOOPS", v, "1 to 256") for v in ["0", "257", "two", "2x", "-1"]),
    *(("SCREENPROXY_DRAIN_SECONDS", v, "0 to 86400") for v in ["86401", "1.5", "-1", "30s"]),
])
def test_invalid_number_in_the_environment_is_fatal_before_start_up(proxies, name, value, bounds):
    status, err = proxies.run(["-port", str(free_port())], env={name: value})
    assert status == 1
    assert stripped_lines(err) == [f'invalid {name} "{value}": want a whole number from {bounds}']


@pytest.mark.parametrize("loops", ["", "3"])
def test_event_loops_setting_serves_requests(proxies, backend, loops):
    proxy = proxies.start(backend.url, env={"SCREENPROXY_LOOPS": loops})
    for _ in range(4):  # on fresh connections, spread over the loops
        c = proxy.client()
        assert c.request(get("/x")).status == 200
        c.close()


DEFAULT_LOOPS = {"SCREENPROXY_LOOPS": ""}  # whatever the suite runs with


def thread_count(proxy) -> int:
    with open(f"/proc/{proxy.proc.pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs a process that may use two cores")
def test_event_loops_follow_the_cores_the_process_may_run_on(proxies, backend):
    # By default one loop per core of the proxy's affinity mask (which taskset or a container's
    # CPU set narrows), not per core of the machine.
    own = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(own)})
    try:
        narrow = proxies.start(backend.url, env=DEFAULT_LOOPS)  # inherits the one core
    finally:
        os.sched_setaffinity(0, own)
    wide = proxies.start(backend.url, env=DEFAULT_LOOPS)
    # An answered request means every thread has started: the first loop, which accepts, runs
    # only after the others were created.
    for proxy in (narrow, wide):
        for _ in range(3):
            c = proxy.client()
            assert c.request(get("/x")).status == 200
            c.close()
    # Besides the loops both run the same threads (the log's writer, the signal thread).
    assert thread_count(wide) - thread_count(narrow) == min(len(own), 256) - 1  # at most 256 loops


def test_port_in_use_writes_start_up_line_then_fatal_line(proxies):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    port = holder.getsockname()[1]
    try:
        status, err = proxies.run(["-port", str(port)])
    finally:
        holder.close()
    assert status == 1
    assert stripped_lines(err) == [
        f"Listening on :{port} and proxying to {DEFAULT_BACKEND}",
        f"listen tcp :{port}: bind: address already in use",
    ]


@pytest.mark.parametrize("port", ["-5", "65536", "no-such-service-name", "1:2"])
def test_unusable_port_text_writes_start_up_line_then_fatal_line(proxies, port):
    status, err = proxies.run(["-port", port])
    assert status == 1
    lines = stripped_lines(err)
    assert len(lines) == 2 and lines[1], lines
    assert lines[0] == f"Listening on :{port} and proxying to {DEFAULT_BACKEND}"


def start_up_line(proxy) -> str:
    lines = proxy.wait_lines(lambda ls: len(ls) >= 1)
    return lines[0]


@pytest.mark.parametrize("form", [
    "-port {p}", "-port={p}", "--port {p}", "--port={p}", "-port 1 -port {p}",
    "-port {p} extra -backend http://x", "-port {p} -- -backend http://x",
    "-port {p} - -backend http://x",
])
def test_port_option_forms(proxies, form):
    port = free_port()
    proxy = proxies.spawn(form.format(p=port).split(), port)
    assert proxy.proc.poll() is None, proxy.log_bytes()
    # Anything after a non-option argument is ignored, so backend keeps its default.
    assert proxy.lines() == [f"Listening on :{port} and proxying to {DEFAULT_BACKEND}"]


def test_defaults_listen_on_9000(proxies):
    probe = socket.socket()
    try:
        probe.bind(("0.0.0.0", 9000))
    except OSError:
        pytest.skip("port 9000 is taken on this machine")
    finally:
        probe.close()
    proxy = proxies.spawn([], 9000)
    assert proxy.lines() == [f"Listening on :9000 and proxying to {DEFAULT_BACKEND}"]
    assert proxy.client().request(get("/?q=drop+table")).status == 403


def test_backend_text_is_shown_as_given(proxies):
    port = free_port()
    proxy = proxies.spawn(["-backend", "HTTP://127.0.0.1:1/a/../b?x", "-port", str(port)], port)
    assert proxy.lines() == [f"Listening on :{port} and proxying to HTTP://127.0.0.1:1/a/../b?x"]


def test_log_lines_carry_local_date_and_time(proxies):
    before = datetime.datetime.now().replace(microsecond=0)
    proxy = proxies.start()
    after = datetime.datetime.now()
    entry = proxy.log_entries()[0]
    assert before - datetime.timedelta(seconds=1) <= entry.stamp <= after


def listening_ports(pid: int) -> set[int]:
    return {port for port, state in process_tcp_sockets(pid) if state == "0A"}


def test_empty_port_listens_on_a_port_the_system_chooses(proxies):
    proxy = proxies.spawn(["-port="])
    deadline = time.monotonic() + 5
    ports = set()
    while not ports and time.monotonic() < deadline and proxy.proc.poll() is None:
        ports = listening_ports(proxy.proc.pid)
        time.sleep(0.02)
    assert len(ports) == 1, proxy.log_bytes()
    proxy.port = ports.pop()
    assert proxy.lines() == [f"Listening on : and proxying to {DEFAULT_BACKEND}"]
    c = proxy.client()
    assert c.request(get("/?q=drop+table")).status == 403


@pytest.mark.parametrize("backend_text, scheme", [("localhost:8000", "localhost"), ("", "")])
def test_backend_without_usable_scheme_starts_and_every_admitted_request_fails(
        proxies, backend_text, scheme):
    proxy = proxies.start(backend=backend_text)
    c = proxy.client()
    blocked = c.request(get("/?q=drop+table"))
    assert (blocked.status, blocked.body) == (403, b"Forbidden\n")
    admitted = c.request(get("/?q=x"))
    assert (admitted.status, admitted.body) == (502, b"")
    assert proxy.request_lines() == [
        BEGIN, "[queryValues] drop table true", END,
        BEGIN, "[queryValues] x false", END,
        f'http: proxy error: unsupported protocol scheme "{scheme}"',
    ]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
@pytest.mark.parametrize("loops", ["1", "2"])
def test_stop_by_signal_writes_the_lines_of_requests_already_answered(proxies, sig, loops):
    # The answer leaves before its request's lines reach the log; a stop right after it must
    # still write them. (The drain closes the idle connection at once: exit status 0.)
    for _ in range(5):
        proxy = proxies.start(env={"SCREENPROXY_LOOPS": loops})
        c = proxy.client()
        assert c.request(get("/x?q=select+*+from+users")).status == 403
        proxy.proc.send_signal(sig)
        assert proxy.proc.wait(timeout=5) == 0
        assert [e.text for e in proxy.log_entries()][1:] == [
            BEGIN, "[queryValues] select * from users true", END]
        c.close()
