"""Benign requests from real clients (curl, Python's requests, a browser's FormData and fetch, a
JSON:API client) are never refused, and each application reads them through the proxy exactly as
it reads them directly."""

import pytest

from harness.apps import KINDS, parse_report
from harness.clients import (BROWSER_CASES, CURL_CASES, REQUESTS_CASES, client_missing,
                             run_browser)

SCRIPTED = {**CURL_CASES, **REQUESTS_CASES}


@pytest.fixture(scope="module")
def browser_answers(screened_apps):
    """The browser's requests, sent once to every installed application and to its proxy."""
    reason = client_missing(BROWSER_CASES[0])
    if reason:
        pytest.skip(reason)
    bases = []
    for name in screened_apps.installed():
        app = screened_apps.get(name)
        bases += [app.app.url, f"http://127.0.0.1:{app.proxy.port}"]
    return run_browser(bases)


def assert_read_alike(framework, direct, through):
    d_status, d_body = direct
    t_status, t_body = through
    d_report = parse_report(d_status, d_body)
    assert d_report is not None, f"{framework} answered {d_status}: {d_body[:300]!r}"
    assert any(d_report[k] for k in ("query", "json", "form", "files")), d_report
    assert t_status == 200, f"refused through the proxy: {t_status} {t_body[:300]!r}"
    assert parse_report(t_status, t_body) == d_report


@pytest.mark.parametrize("framework", list(KINDS))
@pytest.mark.parametrize("case", list(SCRIPTED))
def test_client_request_reads_the_same_through_the_proxy(screened_apps, tmp_path, case,
                                                         framework):
    reason = client_missing(case)
    if reason:
        pytest.skip(reason)
    app = screened_apps.get(framework)
    send = SCRIPTED[case]
    assert_read_alike(framework, send(app.app.url, tmp_path),
                      send(f"http://127.0.0.1:{app.proxy.port}", tmp_path))


@pytest.mark.parametrize("framework", list(KINDS))
@pytest.mark.parametrize("case", BROWSER_CASES)
def test_browser_request_reads_the_same_through_the_proxy(screened_apps, browser_answers, case,
                                                          framework):
    app = screened_apps.get(framework)
    assert_read_alike(framework, browser_answers[app.app.url][case],
                      browser_answers[f"http://127.0.0.1:{app.proxy.port}"][case])
