#!/usr/bin/env python3
"""Turns one run of bench/cores.sh (the separate-core layout) into a Markdown summary.

    python3 bench/cores_summary.py OUT > OUT/summary.md

OUT holds raw.csv (one row per measurement), env.txt, checks.txt and, with the tunnel workload,
OUT/tunnel/ (a run of bench/run.sh's tunnel workload, summarised by summarize.py's functions).
Medians are taken over rounds; a ratio to a peer is taken within a round, then its median. A
summary can be made of a run that is still going: the rounds measured so far count.
"""
import csv
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from summarize import fmt as fmt_or, load_tunnels, med, print_tunnels, tunnel_problems  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
FAST = ["get", "blocked", "json", "multipart", "form"]
PLAIN = ["screenproxy", "nginx", "nginx-ka1", "haproxy"]
PEERS = ["nginx", "nginx-ka1", "haproxy"]
TLS = ["screenproxy-h1", "screenproxy-h2", "nginx-tls", "haproxy-h2"]
INT = {"round", "n", "clients", "requests", "non2xx", "errors", "proxy_ticks", "backend_ticks",
       "backend_requests", "backend_opened", "backend_used", "time_wait", "log_error_lines",
       "log_canceled_lines", "load_busy_pct", "backend_busy_pct", "proxy_busy_pct",
       "other_busy_pct"}
FLOAT = {"duration_s", "rps", "p50_ms", "p99_ms", "p999_ms", "foreign_cores"}


def fmt(x, form):
    return fmt_or(x, form, "–")


def load(out):
    rows = []
    with open(os.path.join(out, "raw.csv"), newline="") as f:
        for r in csv.DictReader(f):
            for k in INT | FLOAT:
                v = r.get(k, "")
                r[k] = None if v in ("", None) else (int(float(v)) if k in INT else float(v))
            r["ok"] = r["rps"] is not None and r["requests"]
            if r["ok"]:
                r["us"] = (r["proxy_ticks"] / CLK_TCK / r["requests"] * 1e6
                           if r["system"] != "direct" else None)
            rows.append(r)
    return rows


def problems(r):
    """What is wrong with one measurement, as text."""
    out = []
    if not r["ok"]:
        return ["no result from the load generator"]
    blocked_sp = r["workload"] == "blocked" and "screenproxy" in r["system"]
    if blocked_sp:
        if r["non2xx"] != r["requests"]:
            out.append(f"{r['requests'] - r['non2xx']} answers other than 403")
        if r["backend_requests"]:
            out.append(f"{r['backend_requests']} blocked requests reached the backend")
    elif r["non2xx"]:
        out.append(f"{r['non2xx']} non-2xx answers")
    if r["errors"]:
        out.append(f"{r['errors']} socket errors, timeouts or unfinished requests")
    if not blocked_sp and r["backend_requests"] is not None and r["backend_requests"] < r["requests"]:
        out.append(f"the backend saw {r['backend_requests']} requests, {r['requests']} were answered")
    if r["log_error_lines"]:
        out.append(f"{r['log_error_lines']} proxy-error lines (screenproxy-errors.txt)")
    if r["log_canceled_lines"] and r["log_canceled_lines"] > r["clients"]:
        out.append(f"{r['log_canceled_lines']} 'request canceled' lines, more than the clients")
    return out


class Table:
    def __init__(self, rows):
        self.rows = [r for r in rows if r["ok"]]
        self.by = {}
        for r in self.rows:
            self.by.setdefault((r["workload"], r["clients"], r["n"], r["system"]), []).append(r)

    def get(self, w, c, n, s):
        return self.by.get((w, c, n, s), [])

    def m(self, w, c, n, s, key):
        return med([r[key] for r in self.get(w, c, n, s)])

    def ratio(self, w, c, n, s, base, key="rps"):
        """Median over rounds of s ÷ base in the same round."""
        b = {r["round"]: r[key] for r in self.get(w, c, n, base)}
        xs = [r[key] / b[r["round"]] for r in self.get(w, c, n, s) if b.get(r["round"])]
        return med(xs)

    def cells(self, names):
        seen = []
        for r in self.rows:
            k = (r["workload"], r["clients"])
            if r["workload"] in names and k not in seen:
                seen.append(k)
        return seen

    def ns(self):
        return sorted({r["n"] for r in self.rows if r["n"]})

    def systems(self, w, c, n):
        return [s for s in PLAIN + TLS if self.get(w, c, n, s)]


def per_1000(opened, requests):
    return None if opened is None or not requests else 1000 * opened / requests


def main():
    out = sys.argv[1]
    rows = load(out)
    t = Table(rows)
    ns = t.ns()
    print("# screenproxy whole-proxy benchmark, separate cores\n")
    env = os.path.join(out, "env.txt")
    if os.path.exists(env):
        print("```\n" + open(env).read().rstrip() + "\n```\n")
    rounds = sorted({r["round"] for r in rows})
    print(f"Rounds measured: {len(rounds)}. Medians over rounds; ratios within a round, then the "
          "median. µs/req: user+system CPU of all the proxy's processes and threads per completed "
          "request. Opened: backend connections accepted during the measurement (from the "
          "backend's access log). TIME_WAIT: sockets to or from the system's backend port in "
          "TIME_WAIT after the measurement that were not there before it.\n")

    bulk, idle = load_tunnels(os.path.join(out, "tunnel")) if os.path.isdir(
        os.path.join(out, "tunnel")) else ([], [])
    probs = [(r, p) for r in rows for p in problems(r)]
    fails = []
    checks = os.path.join(out, "checks.txt")
    if os.path.exists(checks):
        fails = [line.rstrip() for line in open(checks) if "FAIL" in line]
    tprobs = tunnel_problems(bulk, idle) if (bulk or idle) else []
    if probs or fails or tprobs:
        print("## Unexpected results\n")
        for r, p in probs:
            print(f"- round {r['round']} N={r['n']} {r['system']} {r['workload']} "
                  f"{r['clients']} clients: {p}")
        for f in fails:
            print(f"- check: {f}")
        for p in tprobs:
            print(f"- tunnel: {p}")
        print()
    others = [r["other_busy_pct"] for r in t.rows if r["other_busy_pct"] is not None]
    if others:
        print(f"Other cores (not given to the benchmark) were busy {med(others):.0f}% in the "
              f"median measurement, at most {max(others)}%.\n")
    foreign = [r["foreign_cores"] for r in t.rows if r["foreign_cores"] is not None]
    if foreign and max(foreign) >= 0.3:
        heavy = sum(1 for f in foreign if f >= 0.3)
        print(f"**Foreign load on the benchmark's cores**: in {heavy} of {len(foreign)} "
              f"measurements processes outside the benchmark took 0.3 cores or more of the "
              f"cores given to the load generator, the backend and the proxy (at most "
              f"{max(foreign):.2f}); those figures are disturbed (column *foreign* below).\n")

    print_direct(t)
    print_main(t, ns)
    print_scaling(t, ns)
    print_rate(t, ns)
    print_https(t, ns)
    if bulk or idle:
        print_tunnels(bulk, idle)
    print_all(t, ns)


BOUND = 95   # busy % of the load generator's or the backend's cores that marks them the bottleneck


def bound_systems(t, w, c):
    """The proxied systems (with N) of a cell whose load generator or backend was the limit."""
    out = []
    for r in t.rows:
        if (r["workload"], r["clients"]) == (w, c) and r["n"] and (
                (r["load_busy_pct"] or 0) >= BOUND or (r["backend_busy_pct"] or 0) >= BOUND):
            k = f"{r['system']} N={r['n']}"
            if k not in out:
                out.append(k)
    return out


def print_direct(t):
    cells = t.cells(FAST + ["slow", "rate"])
    if not cells:
        return
    print("## Direct: the load generator and the backend alone\n")
    print("The ceiling of each cell without a proxy, and the busiest the load generator's and "
          f"the backend's cores were in any proxied measurement of the cell: below {BOUND}% (of "
          "3 cores each) they were not what held the proxied figures. The last column names "
          f"the proxied measurements where one of them reached {BOUND}%: there the figure is "
          "the load generator's or the backend's, a floor of the proxy's (blocked has no direct "
          "run: the backend does not answer it).\n")
    print("| workload | clients | direct req/s | p99 ms | busy load / backend % | best proxied req/s "
          f"(system, N) | most busy in proxied runs: load / backend % | at ≥ {BOUND}% |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    for w, c in cells:
        prox = [r for r in t.rows if (r["workload"], r["clients"]) == (w, c) and r["n"]]
        best = max(prox, key=lambda r: r["rps"], default=None)
        print("| {} | {} | {} | {} | {} / {} | {} | {} / {} | {} |".format(
            w, c, fmt(t.m(w, c, 0, "direct", "rps"), ",.0f"),
            fmt(t.m(w, c, 0, "direct", "p99_ms"), ".2f"),
            fmt(t.m(w, c, 0, "direct", "load_busy_pct"), ".0f"),
            fmt(t.m(w, c, 0, "direct", "backend_busy_pct"), ".0f"),
            "{} ({}, {})".format(fmt(best["rps"], ",.0f"), best["system"], best["n"]) if best else "–",
            fmt(max((r["load_busy_pct"] for r in prox), default=None), ".0f"),
            fmt(max((r["backend_busy_pct"] for r in prox), default=None), ".0f"),
            ", ".join(bound_systems(t, w, c)) or "none"))
    print()


def print_main(t, ns):
    cells = t.cells(FAST + ["slow"])
    if not cells:
        return
    print("## screenproxy against its peers\n")
    print("| workload | clients | N | screenproxy req/s | ÷ nginx | ÷ nginx-ka1 | ÷ HAProxy | "
          "p99 ms screenproxy / nginx / nginx-ka1 / HAProxy | µs/req screenproxy / nginx / "
          "nginx-ka1 / HAProxy | opened screenproxy / nginx / nginx-ka1 / HAProxy (screenproxy "
          "per 1,000 req) | TIME_WAIT screenproxy / nginx / nginx-ka1 / HAProxy |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for w, c in cells:
        for n in ns:
            if not t.get(w, c, n, "screenproxy"):
                continue
            def each(key, form):
                return " / ".join(fmt(t.m(w, c, n, s, key), form) for s in PLAIN)
            sp_req = t.m(w, c, n, "screenproxy", "requests")
            print("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} ({}) | {} |".format(
                w, c, n, fmt(t.m(w, c, n, "screenproxy", "rps"), ",.0f"),
                *(fmt(t.ratio(w, c, n, "screenproxy", p), ".2f") for p in PEERS),
                each("p99_ms", ".2f"), each("us", ".1f"), each("backend_opened", ",.0f"),
                fmt(per_1000(t.m(w, c, n, "screenproxy", "backend_opened"), sp_req), ".2f"),
                each("time_wait", ",.0f")))
    print()


def print_scaling(t, ns):
    if len(ns) < 2:
        return
    lo, hi = ns[0], ns[-1]
    cells = t.cells(FAST + ["slow"])
    print(f"## Scaling from N = {lo} to N = {hi}\n")
    print(f"req/s at N = {hi} ÷ ({hi // lo if hi % lo == 0 else hi / lo} × req/s at N = {lo}): "
          "1.00 is linear. *bound*: at N = {lo} the system already reached 0.8 of the direct "
          "run (the backend's 5 ms per request, or the load generator, is the limit), so the "
          "figure says nothing of the proxy.\n".replace("{lo}", str(lo)))
    print("| workload | clients | " + " | ".join(PLAIN) + " |")
    print("|---|---:|" + "---:|" * len(PLAIN))
    for w, c in cells:
        vals = []
        for s in PLAIN:
            a, b = t.m(w, c, lo, s, "rps"), t.m(w, c, hi, s, "rps")
            d = t.m(w, c, 0, "direct", "rps")
            vals.append(fmt(b / (a * hi / lo) if a and b else None, ".2f") +
                        (" (bound)" if a and d and a >= 0.8 * d else ""))
        print(f"| {w} | {c} | " + " | ".join(vals) + " |")
    print()


def print_rate(t, ns):
    cells = t.cells(["rate"])
    if not cells:
        return
    w, c = cells[0]
    print(f"## Constant rate: h2load --h1, {c} clients\n")
    print("| N | system | req/s done | p50 ms | p99 ms | p99.9 ms | p99 ÷ nginx's | µs/req | "
          "backend conns opened | TIME_WAIT | errors |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in [0] + ns:
        for s in (["direct"] if n == 0 else PLAIN):
            if not t.get(w, c, n, s):
                continue
            print("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
                n or "–", s, fmt(t.m(w, c, n, s, "rps"), ",.0f"),
                fmt(t.m(w, c, n, s, "p50_ms"), ".2f"), fmt(t.m(w, c, n, s, "p99_ms"), ".2f"),
                fmt(t.m(w, c, n, s, "p999_ms"), ".2f"),
                fmt(t.ratio(w, c, n, s, "nginx", "p99_ms") if n else None, ".2f"),
                fmt(t.m(w, c, n, s, "us"), ".1f"), fmt(t.m(w, c, n, s, "backend_opened"), ",.0f"),
                fmt(t.m(w, c, n, s, "time_wait"), ",.0f"), fmt(t.m(w, c, n, s, "errors"), ",.0f")))
    print()


def print_https(t, ns):
    cells = t.cells(["https-get", "https-json"])
    if not cells:
        return
    print("## https backends\n")
    print("screenproxy-h1 and nginx-tls reach a backend port that offers HTTP/1.1 alone; "
          "screenproxy-h2 and haproxy-h2 one that also offers h2 (protocol: what the backend's "
          "log says arrived).\n")
    print("| workload | clients | N | system | protocol | req/s | ÷ nginx-tls | ÷ haproxy-h2 | "
          "p99 ms | µs/req | backend conns opened |")
    print("|---|---:|---:|---|---|---:|---:|---:|---:|---:|---:|")
    for w, c in cells:
        for n in ns:
            for s in TLS:
                rs = t.get(w, c, n, s)
                if not rs:
                    continue
                protos = sorted({r["backend_protocol"] for r in rs if r["backend_protocol"]})
                print("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
                    w, c, n, s, ",".join(protos) or "–", fmt(t.m(w, c, n, s, "rps"), ",.0f"),
                    fmt(t.ratio(w, c, n, s, "nginx-tls") if s != "nginx-tls" else None, ".2f"),
                    fmt(t.ratio(w, c, n, s, "haproxy-h2") if s != "haproxy-h2" else None, ".2f"),
                    fmt(t.m(w, c, n, s, "p99_ms"), ".2f"), fmt(t.m(w, c, n, s, "us"), ".1f"),
                    fmt(t.m(w, c, n, s, "backend_opened"), ",.0f")))
    print()


def print_all(t, ns):
    print("## Every measurement cell\n")
    print("Busy %: of the load generator's 3 cores, the backend's 3, the proxy's N, and the cores "
          "given to no side (other work on the machine); foreign: CPU (in cores) that processes "
          "outside the benchmark took on the benchmark's cores. Answered − backend: requests "
          "the load generator had answered minus those the backend saw (a few below zero is "
          "normal: requests in flight when the load stopped).\n")
    print("| workload | clients | N | system | req/s (min–max) | p50 ms | p99 ms | µs/req | "
          "backend µs/req | opened | used | TIME_WAIT | answered − backend | busy load / backend "
          "/ proxy / other % | foreign |")
    print("|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    seen = []
    for r in t.rows:
        k = (r["workload"], r["clients"], r["n"], r["system"])
        if k in seen:
            continue
        seen.append(k)
    seen.sort(key=lambda k: (k[0], k[1], k[2], (["direct"] + PLAIN + TLS).index(k[3])))
    for w, c, n, s in seen:
        rs = t.get(w, c, n, s)
        rps = [r["rps"] for r in rs]
        be_us = med([r["backend_ticks"] / CLK_TCK / r["requests"] * 1e6 for r in rs])
        diff = med([r["requests"] - r["backend_requests"] for r in rs
                    if r["backend_requests"] is not None]) if not (
            w == "blocked" and "screenproxy" in s) else None
        print("| {} | {} | {} | {} | {} ({}–{}) | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
            w, c, n or "–", s, fmt(med(rps), ",.0f"), fmt(min(rps), ",.0f"), fmt(max(rps), ",.0f"),
            fmt(t.m(w, c, n, s, "p50_ms"), ".2f"), fmt(t.m(w, c, n, s, "p99_ms"), ".2f"),
            fmt(t.m(w, c, n, s, "us"), ".1f"), fmt(be_us, ".1f"),
            fmt(t.m(w, c, n, s, "backend_opened"), ",.0f"),
            fmt(t.m(w, c, n, s, "backend_used"), ",.0f"), fmt(t.m(w, c, n, s, "time_wait"), ",.0f"),
            fmt(diff, ",.0f"),
            " / ".join(fmt(t.m(w, c, n, s, k), ".0f") for k in (
                "load_busy_pct", "backend_busy_pct", "proxy_busy_pct", "other_busy_pct")),
            fmt(t.m(w, c, n, s, "foreign_cores"), ".2f")))
    print()


if __name__ == "__main__":
    main()
