#!/usr/bin/env python3
"""Turns one run of bench/run.sh into a Markdown summary.

    python3 bench/summarize.py [--backend-logs DIR] OUT > OUT/summary.md

OUT holds raw.csv (one row per measurement), rounds.csv (the proxies' memory after each round),
env.txt and checks.txt. With --backend-logs, the backend's access logs (one per target, lines
"$connection $uri", measurements enclosed by /__bench_mark/start|end/<round>/<workload>/<target>)
are first reduced to OUT/backend.csv: per measurement, the requests that reached the backend,
the backend connections they used and how many of those were opened during the measurement.

Medians are taken over rounds; a ratio to nginx is taken within a round, then its median.
"""
import argparse
import csv
import os
import statistics
import sys

CLK_TCK = os.sysconf("SC_CLK_TCK")
WORKLOADS = ["get", "blocked", "form", "json", "multipart"]
TARGETS = ["direct", "screenproxy", "nginx"]
WORKLOAD_TEXT = {
    "get": "GET /search?q=hello+world&page=2",
    "blocked": "GET /search?q=select+*+from+users (screenproxy answers 403 itself; nginx forwards "
               "it to the backend, which answers 200)",
    "form": "POST /api/profile, application/x-www-form-urlencoded, 986 B, 10 fields",
    "json": "POST /api/profile, application/json, 1,008 B, 10 string members",
    "multipart": "POST /upload, multipart/form-data, 2 text fields + 256 KiB file "
                 "(262,578 B body)",
}
MARK = "/__bench_mark/"


def reduce_backend_logs(log_dir, out):
    """Writes OUT/backend.csv from the access logs of the backend."""
    rows = []
    for target in TARGETS:
        path = os.path.join(log_dir, f"access-{target}.log")
        if not os.path.exists(path):
            continue
        max_id = 0
        window = None  # [key, base_id, requests, ids]
        with open(path, "rb") as f:
            for raw in f:
                parts = raw.decode("latin-1").split(" ", 1)
                if len(parts) != 2 or not parts[0].isdigit():
                    continue
                conn, uri = int(parts[0]), parts[1].rstrip("\n")
                if uri.startswith(MARK):
                    fields = uri[len(MARK):].split("/")
                    max_id = max(max_id, conn)
                    if len(fields) == 4 and fields[0] == "start":
                        window = [(fields[1], fields[3], fields[2]), max_id, 0, set()]
                    elif len(fields) == 4 and fields[0] == "end" and window is not None:
                        key, base, n, ids = window
                        rows.append(key + (n, len(ids), sum(1 for i in ids if i > base)))
                        window = None
                    continue
                max_id = max(max_id, conn)
                if window is not None:
                    window[2] += 1
                    window[3].add(conn)
    with open(os.path.join(out, "backend.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["round", "target", "workload", "backend_requests", "backend_conns_used",
                    "backend_conns_opened"])
        w.writerows(rows)


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def fmt(x, form, none="n/a"):
    return none if x is None else format(x, form)


def read_csv(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return list(csv.DictReader(f))


def load(out):
    rows = []
    for r in read_csv(os.path.join(out, "raw.csv")):
        r["ok"] = bool(r["rps"])
        if r["ok"]:
            for k in ("rps", "p50_ms", "p90_ms", "p99_ms", "max_ms", "duration_s"):
                r[k] = float(r[k])
            for k in ("requests", "non2xx", "sock_errors", "proxy_cpu_ticks", "backend_cpu_ticks",
                      "wrk_cpu_ticks", "other_cpu_pct", "proxy_rss_kb", "log_bytes",
                      "log_error_lines", "log_canceled_lines", "time_wait", "conns"):
                r[k] = int(r[k]) if r.get(k) not in (None, "") else None
        rows.append(r)
    backend = {(b["round"], b["target"], b["workload"]): b
               for b in read_csv(os.path.join(out, "backend.csv"))}
    for r in rows:
        b = backend.get((r["round"], r["target"], r["workload"]))
        for k in ("backend_requests", "backend_conns_used", "backend_conns_opened"):
            r[k] = int(b[k]) if b else None
    return rows


def expected_non2xx(target, workload, requests):
    return requests if (target, workload) == ("screenproxy", "blocked") else 0


def problems(rs):
    """What went wrong in the measurements of one (workload, target), as short texts."""
    out = []
    for r in rs:
        if not r["ok"]:
            out.append(f"round {r['round']}: no result")
            continue
        exp = expected_non2xx(r["target"], r["workload"], r["requests"])
        if r["non2xx"] != exp:
            out.append(f"round {r['round']}: {r['non2xx']} non-2xx, expected {exp}")
        if r["sock_errors"]:
            out.append(f"round {r['round']}: {r['sock_errors']} socket errors")
        if r["log_error_lines"]:
            out.append(f"round {r['round']}: {r['log_error_lines']} proxy-error/panic lines")
        # Up to one cancellation per connection is wrk leaving at the end of the run.
        if r["log_canceled_lines"] and r["conns"] and r["log_canceled_lines"] > r["conns"]:
            out.append(f"round {r['round']}: {r['log_canceled_lines']} canceled exchanges, more "
                       f"than the {r['conns']} requests in flight when wrk stops")
        if (r["target"], r["workload"]) == ("screenproxy", "blocked") and r["backend_requests"]:
            out.append(f"round {r['round']}: {r['backend_requests']} requests reached the backend")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend-logs")
    ap.add_argument("out")
    args = ap.parse_args()
    if args.backend_logs:
        reduce_backend_logs(args.backend_logs, args.out)
    rows = load(args.out)

    targets = [t for t in TARGETS if any(r["target"] == t for r in rows)]
    workloads = [w for w in WORKLOADS if any(r["workload"] == w for r in rows)]
    by = {}
    for r in rows:
        by.setdefault((r["workload"], r["target"]), []).append(r)
    ok = lambda w, t: [r for r in by.get((w, t), []) if r["ok"]]
    rps_in = {(r["round"], r["workload"], r["target"]): r["rps"] for r in rows if r["ok"]}

    def ratios(w, t, base):
        return [r["rps"] / rps_in[(r["round"], w, base)] for r in ok(w, t)
                if rps_in.get((r["round"], w, base))]

    def cpu_us(rs, key):
        return [r[key] / CLK_TCK / r["requests"] * 1e6 for r in rs if r["requests"]]

    print("# screenproxy whole-proxy benchmark\n")
    env = os.path.join(args.out, "env.txt")
    if os.path.exists(env):
        print("```\n" + open(env).read().rstrip() + "\n```\n")

    others = [r["other_cpu_pct"] for r in rows if r["ok"]]
    if others and med(others) >= 15:
        print(f"**Busy machine**: processes outside the benchmark used {med(others):.0f}% of all "
              f"cores in the median measurement (max {max(others)}%); the figures are noisy, "
              "ratios within a round less so.\n")

    all_problems = {(w, t): problems(by.get((w, t), [])) for w in workloads for t in targets}
    if any(all_problems.values()):
        print("**Unexpected results** (a fast error is not a success; see wrk.log and "
              "screenproxy-errors.txt):\n")
        for (w, t), ps in all_problems.items():
            for p in ps:
                print(f"- {t} {w}: {p}")
        print()

    if "screenproxy" in targets and "nginx" in targets:
        print("## screenproxy against nginx proxy_pass\n")
        print("req/s ratio = median over rounds of screenproxy req/s ÷ nginx req/s in the same "
              "round (min–max in brackets); above 1 means screenproxy is faster. CPU is "
              "user+system time of the proxy's processes per completed request. ⚠ marks a workload "
              "with unexpected results (listed above).\n")
        print("| workload | screenproxy req/s | nginx req/s | ratio req/s | screenproxy CPU µs/req |"
              " nginx CPU µs/req | p99 ms screenproxy / nginx | backend conns opened by "
              "screenproxy per run | stderr bytes/req |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for w in workloads:
            sp, ng = ok(w, "screenproxy"), ok(w, "nginx")
            if not sp or not ng:
                continue
            rat = ratios(w, "screenproxy", "nginx")
            opened = [r["backend_conns_opened"] for r in sp]
            logb = [r["log_bytes"] / r["requests"] for r in sp
                    if r["log_bytes"] is not None and r["requests"]]
            flag = " ⚠" if all_problems[(w, "screenproxy")] or all_problems[(w, "nginx")] else ""
            print("| {}{} | {} | {} | {} ({}–{}) | {} | {} | {} / {} | {} | {} |".format(
                w, flag, fmt(med([r["rps"] for r in sp]), ",.0f"),
                fmt(med([r["rps"] for r in ng]), ",.0f"),
                fmt(med(rat), ".2f"), fmt(min(rat, default=None), ".2f"),
                fmt(max(rat, default=None), ".2f"),
                fmt(med(cpu_us(sp, "proxy_cpu_ticks")), ".1f"),
                fmt(med(cpu_us(ng, "proxy_cpu_ticks")), ".1f"),
                fmt(med([r["p99_ms"] for r in sp]), ".2f"),
                fmt(med([r["p99_ms"] for r in ng]), ".2f"),
                fmt(med(opened), ",.0f"),
                fmt(med(logb), ",.0f" if (med(logb) or 0) >= 10 else ".1f")))
        print()

    print("## Per workload\n")
    print("Medians over rounds. *range* = min–max req/s. *vs nginx* = median of the per-round "
          "ratio. *CPU µs/req*: user+system time per completed request of the proxy (all its "
          "processes and threads) and of the backend. *backend req*: requests that reached the "
          "backend, summed over rounds (in-flight requests that wrk abandoned at the end "
          "count too). *conns opened*: backend connections accepted during a measurement "
          "(median per run; used in brackets). *non-2xx*: summed over rounds. *other CPU*: "
          "CPU used by processes outside the benchmark, % of all cores, median (max).\n")
    for w in workloads:
        print(f"### {w}: {WORKLOAD_TEXT.get(w, w)}\n")
        print("| target | req/s | range | vs nginx | p50 ms | p99 ms | proxy CPU µs/req | "
              "backend CPU µs/req | backend req / client req | conns opened (used) | "
              "non-2xx / requests | sock err | other CPU % |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for t in targets:
            rs = ok(w, t)
            if not rs:
                if by.get((w, t)):
                    print(f"| {t} | no result | | | | | | | | | | | |")
                continue
            rat = ratios(w, t, "nginx") if "nginx" in targets else []
            breq = [r["backend_requests"] for r in rs]
            breq_txt = ("n/a" if None in breq else
                        "{:,} / {:,}".format(sum(breq), sum(r["requests"] for r in rs)))
            opened = [r["backend_conns_opened"] for r in rs]
            used = [r["backend_conns_used"] for r in rs]
            oth = [r["other_cpu_pct"] for r in rs]
            print("| {} | {} | {}–{} | {} | {} | {} | {} | {} | {} | {} ({}) | {:,} / {:,} | {} "
                  "| {} ({}) |".format(
                      t, fmt(med([r["rps"] for r in rs]), ",.0f"),
                      fmt(min(r["rps"] for r in rs), ",.0f"),
                      fmt(max(r["rps"] for r in rs), ",.0f"),
                      fmt(med(rat), ".2f", "–"),
                      fmt(med([r["p50_ms"] for r in rs]), ".2f"),
                      fmt(med([r["p99_ms"] for r in rs]), ".2f"),
                      "–" if t == "direct" else fmt(med(cpu_us(rs, "proxy_cpu_ticks")), ".1f"),
                      fmt(med(cpu_us(rs, "backend_cpu_ticks")), ".1f"),
                      breq_txt, fmt(med(opened), ",.0f"), fmt(med(used), ",.0f"),
                      sum(r["non2xx"] for r in rs), sum(r["requests"] for r in rs),
                      sum(r["sock_errors"] for r in rs), fmt(med(oth), ".0f"), max(oth)))
        print()

    rounds = read_csv(os.path.join(args.out, "rounds.csv"))
    if rounds:
        print("## Proxy memory after each round\n")
        print("RSS (VmRSS, summed over the proxy's processes) after the functional checks "
              "(round 0) and after each round; the rounds are identical, so screenproxy's RSS "
              "should not grow from one round to the next. Peak = VmHWM at the end, of the "
              "largest process and summed over the processes (an nginx master and its workers "
              "share pages, which the sum counts once per process). Threads and open file descriptors are summed over the "
              "processes.\n")
        print("| target | " + " | ".join(f"RSS after round {r} MiB" for r in
                                         sorted({int(x['round']) for x in rounds})) +
              " | peak RSS MiB, largest process / sum | threads | fds after each round |")
        nr = len({x["round"] for x in rounds})
        print("|---|" + "---:|" * (nr + 3))
        for t in ("screenproxy", "nginx"):
            rr = sorted((x for x in rounds if x["target"] == t), key=lambda x: int(x["round"]))
            if not rr:
                continue
            print("| {} | {} | {:.1f} / {:.1f} | {} | {} |".format(
                t, " | ".join("{:.1f}".format(int(x["vmrss_kb"]) / 1024) for x in rr),
                int(rr[-1]["max_vmhwm_kb"]) / 1024, int(rr[-1]["sum_vmhwm_kb"]) / 1024,
                rr[-1]["threads"],
                " ".join(x["fds"] for x in rr)))
        sp = [r for r in rows if r["target"] == "screenproxy" and r["ok"] and r["proxy_rss_kb"]]
        if sp:
            print("\nscreenproxy RSS after each of its measurements, MiB (in run order): " +
                  " ".join("{:.1f}".format(r["proxy_rss_kb"] / 1024) for r in sp))
        print()

    chk = os.path.join(args.out, "checks.txt")
    if os.path.exists(chk):
        print("## Functional checks (curl, before and after measuring)\n")
        print("```\n" + open(chk).read().rstrip() + "\n```")


if __name__ == "__main__":
    sys.exit(main())
