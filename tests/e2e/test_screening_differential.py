"""Real applications behind the proxy are the oracle: for every tricky request of the corpus and
every framework, either the proxy refuses the request, or the framework behind it read no attack
value. The same request sent to the application directly shows what a framework reads."""

import pytest

from harness.apps import KINDS
from harness.corpus import ROWS

REFUSED = (400, 403, 503)


@pytest.mark.parametrize("framework", list(KINDS))
@pytest.mark.parametrize("row", ROWS, ids=[r.id for r in ROWS])
def test_attack_is_refused_or_not_read(screened_apps, row, framework):
    app = screened_apps.get(framework)
    through = app.through(row.request)
    if through.status in REFUSED:
        return
    read = through.read_attack()
    assert not read, (f"{framework} read {read} through the proxy (HTTP {through.status}); "
                      f"its report: {through.report}")
    if through.report is None:
        # Not the application's answer: then the proxy must have relayed the one it gives.
        direct = app.direct(row.request)
        assert through.status == direct.status, (through.status, through.body[:200],
                                                 direct.status, direct.body[:200])


def test_every_row_puts_the_attack_where_a_framework_reads_it(screened_apps):
    """A row that no framework reads tests nothing: each must reach one directly."""
    installed = screened_apps.installed()
    if not installed:
        pytest.skip("no framework is installed (scripts/install-deps.sh)")
    unread = [row.id for row in ROWS
              if not any(screened_apps.get(f).direct(row.request).read_attack() for f in installed)]
    assert unread == []
