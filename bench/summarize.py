#!/usr/bin/env python3
"""Turns one run of bench/run.sh into a Markdown summary.

    python3 bench/summarize.py [--backend-logs DIR]... OUT > OUT/summary.md

OUT holds raw.csv (one row per measurement), rounds.csv (the proxies' memory after each round),
tunnel.csv (one row per tunnel transfer), tunnel-idle.csv (one row per idle-tunnel measurement),
env.txt and checks.txt. With --backend-logs (the plain and the https backend's directories),
the backends' access logs (one per target, lines "$connection $uri", on the https backend
"$connection $ssl_session_reused $server_protocol $uri"; measurements enclosed by
/__bench_mark/start|end/<round>/<workload>/<target>) are first reduced to OUT/backend.csv: per
measurement, the requests that reached the backend, the backend connections they used, how many
of those were opened during the measurement, and on the https backend how many of the opened
ones resumed a TLS session and which protocols the requests came in.

Medians are taken over rounds; a ratio to a peer (for tunnels: to direct) is taken within a
round, then its median. The peers: nginx and nginx-ka1 (its pool held to 1 idle connection per
worker) in front of the plain backend, nginx-tls and nginx-tls-ka1 in front of the https one.
"""
import argparse
import csv
import os
import statistics
import sys

CLK_TCK = os.sysconf("SC_CLK_TCK")
WORKLOADS = ["get", "blocked", "form", "json", "multipart", "https-get", "https-json"]
TARGETS = ["direct", "screenproxy", "nginx", "nginx-ka1", "screenproxy-h1", "screenproxy-h2",
           "nginx-tls", "nginx-tls-ka1"]
PROXIES = [t for t in TARGETS if t != "direct"]
TLS_TARGETS = ["screenproxy-h1", "screenproxy-h2", "nginx-tls", "nginx-tls-ka1"]
# The peers a workload's targets are compared with: nginx proxy_pass with its pool of 64 idle
# backend connections per worker, and the same held to 1 (screenproxy keeps at most 2).
PLAIN_PEERS = ("nginx", "nginx-ka1")
TLS_PEERS = ("nginx-tls", "nginx-tls-ka1")


def peers_of(workload):
    return TLS_PEERS if workload.startswith("https-") else PLAIN_PEERS


WORKLOAD_TEXT = {
    "get": "GET /search?q=hello+world&page=2",
    "blocked": "GET /search?q=select+*+from+users (screenproxy answers 403 itself; nginx forwards "
               "it to the backend, which answers 200)",
    "form": "POST /api/profile, application/x-www-form-urlencoded, 986 B, 10 fields",
    "json": "POST /api/profile, application/json, 1,008 B, 10 string members",
    "multipart": "POST /upload, multipart/form-data, 2 text fields + 256 KiB file "
                 "(262,578 B body)",
    "https-get": "the get request; the proxy talks to an https backend",
    "https-json": "the json request; the proxy talks to an https backend",
}
MARK = "/__bench_mark/"
TUNNEL_MODES = ["up", "down", "both"]
TUNNEL_TEXT = {
    "up": "one way, client → backend",
    "down": "one way, backend → client",
    "both": "both ways at once, MB/s per direction",
}
TUNNEL_RATIO_TARGET = 0.8
IDLE_KIB_TARGET = 4.0


def reduce_backend_logs(log_dirs, out):
    """Writes OUT/backend.csv from the access logs of the backends.

    A connection opened during a measurement on the https backend is one TLS handshake; it
    resumed a session when its requests carry "r". tls_resumed and protocols stay empty for the
    plain backend."""
    rows = []
    for log_dir, target in ((d, t) for d in log_dirs for t in TARGETS):
        path = os.path.join(log_dir, f"access-{target}.log")
        if not os.path.exists(path):
            continue
        tls = target in TLS_TARGETS
        max_id = 0
        window = None  # [key, base_id, requests, {id: resumed}, protocols]
        with open(path, "rb") as f:
            for raw in f:
                line = raw.decode("latin-1").rstrip("\n")
                parts = line.split(" ", 3) if tls else line.split(" ", 1)
                if len(parts) != (4 if tls else 2) or not parts[0].isdigit():
                    continue
                conn, uri = int(parts[0]), parts[-1]
                if uri.startswith(MARK):
                    fields = uri[len(MARK):].split("/")
                    max_id = max(max_id, conn)
                    if len(fields) == 4 and fields[0] == "start":
                        window = [(fields[1], fields[3], fields[2]), max_id, 0, {}, set()]
                    elif len(fields) == 4 and fields[0] == "end" and window is not None:
                        key, base, n, ids, protocols = window
                        opened = [i for i in ids if i > base]
                        rows.append(key + (n, len(ids), len(opened),
                                           sum(1 for i in opened if ids[i]) if tls else "",
                                           " ".join(sorted(protocols)) if tls else ""))
                        window = None
                    continue
                max_id = max(max_id, conn)
                if window is not None:
                    window[2] += 1
                    window[3].setdefault(conn, tls and parts[1] == "r")
                    if tls:
                        window[4].add(parts[2])
    with open(os.path.join(out, "backend.csv"), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["round", "target", "workload", "backend_requests", "backend_conns_used",
                    "backend_conns_opened", "tls_resumed", "protocols"])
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
        for k in ("backend_requests", "backend_conns_used", "backend_conns_opened",
                  "tls_resumed"):
            r[k] = int(b[k]) if b and b.get(k) not in (None, "") else None
        r["protocols"] = b.get("protocols") or "" if b else ""
    return rows


def load_tunnels(out):
    """The rows of tunnel.csv and tunnel-idle.csv, numbers converted; a failed run has "error"."""
    def num(x, kind):
        return kind(x) if x not in (None, "") else None
    bulk = []
    for r in read_csv(os.path.join(out, "tunnel.csv")):
        r["ok"] = bool(r["mbps"]) and not r["error"]
        for k in ("seconds", "mbps", "handshake_ms", "client_cpu_s"):
            r[k] = num(r[k], float)
        for k in ("bytes", "proxy_cpu_ticks", "backend_cpu_ticks", "other_cpu_pct",
                  "log_unexpected_lines"):
            r[k] = num(r[k], int)
        bulk.append(r)
    idle = []
    for r in read_csv(os.path.join(out, "tunnel-idle.csv")):
        for k in ("open_seconds", "kib_per_tunnel"):
            r[k] = num(r[k], float)
        for k in ("conns", "alive", "rss_before_kb", "rss_open_kb", "rss_closed_kb", "fds_before",
                  "fds_open", "fds_closed", "threads_before", "threads_open",
                  "log_unexpected_lines"):
            r[k] = num(r[k], int)
        r["ok"] = r["alive"] is not None and r["alive"] == r["conns"] and not r["error"]
        idle.append(r)
    return bulk, idle


def tunnel_problems(bulk, idle):
    out = []
    for r in bulk:
        where = f"round {r['round']} {r['target']} tunnel-{r['mode']}"
        if not r["ok"]:
            out.append(f"{where}: {r['error'] or 'no result'}")
        if r["log_unexpected_lines"]:
            out.append(f"{where}: {r['log_unexpected_lines']} unexpected log lines "
                       "(screenproxy-tunnel-errors.txt)")
    for r in idle:
        where = f"round {r['round']} screenproxy idle tunnels"
        if r["alive"] is None:
            out.append(f"{where}: {r['error'] or 'no result'}")
        elif r["alive"] != r["conns"]:
            out.append(f"{where}: {r['conns'] - r['alive']} of {r['conns']} did not echo")
        elif r["error"]:
            out.append(f"{where}: {r['error']}")
        if r["log_unexpected_lines"]:
            out.append(f"{where}: {r['log_unexpected_lines']} unexpected log lines "
                       "(screenproxy-tunnel-errors.txt)")
    return out


def print_tunnels(bulk, idle):
    print("## Tunnels (protocol upgrade)\n")
    modes = [m for m in TUNNEL_MODES if any(r["mode"] == m for r in bulk)]
    has_relay = any(r["target"] == "relay" for r in bulk)
    if bulk:
        size = next((r["bytes"] for r in bulk if r["bytes"]), None)
        print("One upgraded connection per transfer, {} per direction, timed from the end of the "
              "101 head to the backend's acknowledgement that it has read and sent everything. "
              "MB/s = bytes per direction ÷ time (10⁶ B/s; both ways: each direction moves that "
              "much at once). Ratios are taken within a round, then the median over rounds "
              "(min–max); screenproxy ÷ direct is the one with the target (≥ {:.1f}).{} CPU = "
              "user+system time of the proxy per GiB moved through it (both ways: per GiB each "
              "way). ⚠: a round failed or logged something unexpected (listed above).\n".format(
                  f"{size / 2**30:g} GiB" if size and size >= 2**30 else
                  f"{size / 2**20:g} MiB" if size else "n/a", TUNNEL_RATIO_TARGET,
                  " *relay* is a plain copying relay (a blocking thread per direction, 256 KiB "
                  "buffer): what any process that copies the bytes reaches on this machine."
                  if has_relay else ""))
        head = ["transfer", "direct MB/s", "screenproxy MB/s", "screenproxy ÷ direct",
                f"meets ≥ {TUNNEL_RATIO_TARGET:.1f}"]
        if has_relay:
            head += ["relay MB/s", "relay ÷ direct", "screenproxy ÷ relay"]
        head += ["screenproxy CPU s/GiB"] + (["relay CPU s/GiB"] if has_relay else [])
        head += ["other CPU %"]
        print("| " + " | ".join(head) + " |")
        print("|---|" + "|".join(":---:" if h.startswith("meets") else "---:"
                                 for h in head[1:]) + "|")
        for m in modes:
            rs = [r for r in bulk if r["mode"] == m]
            good = {(r["round"], r["target"]): r for r in rs if r["ok"]}
            rounds = sorted({rd for rd, _ in good})

            def rate(t):
                return med([good[(rd, t)]["mbps"] for rd in rounds if (rd, t) in good])

            def ratio(a, b):
                xs = [good[(rd, a)]["mbps"] / good[(rd, b)]["mbps"] for rd in rounds
                      if (rd, a) in good and (rd, b) in good]
                if not xs:
                    return [], "n/a"
                return xs, "{} ({}–{})".format(fmt(med(xs), ".2f"), fmt(min(xs), ".2f"),
                                               fmt(max(xs), ".2f"))

            def cpu(t):
                return fmt(med([good[(rd, t)]["proxy_cpu_ticks"] / CLK_TCK /
                                (good[(rd, t)]["bytes"] / 2**30)
                                for rd in rounds if (rd, t) in good]), ".2f", "–")

            main_xs, main_txt = ratio("screenproxy", "direct")
            oth = [r["other_cpu_pct"] for r in good.values() if r["other_cpu_pct"] is not None]
            flag = " ⚠" if tunnel_problems(rs, []) else ""
            verdict = ("–" if not main_xs else
                       "yes" if med(main_xs) >= TUNNEL_RATIO_TARGET else "**no**")
            cells = [f"{m}: {TUNNEL_TEXT[m]}{flag}", fmt(rate("direct"), ",.0f", "–"),
                     fmt(rate("screenproxy"), ",.0f", "–"), main_txt, verdict]
            if has_relay:
                cells += [fmt(rate("relay"), ",.0f", "–"), ratio("relay", "direct")[1],
                          ratio("screenproxy", "relay")[1]]
            cells += [cpu("screenproxy")] + ([cpu("relay")] if has_relay else [])
            cells += ["{} ({})".format(fmt(med(oth), ".0f"), max(oth)) if oth else "n/a"]
            print("| " + " | ".join(cells) + " |")
        print()
        print("Per round, MB/s: " + "; ".join(
            "{} {} {}".format(r["target"], r["mode"], fmt(r["mbps"], ",.0f") if r["ok"] else
                              "failed") for r in bulk) + "\n")
    if idle:
        good = [r for r in idle if r["kib_per_tunnel"] is not None and r["alive"] is not None]
        kib = med([r["kib_per_tunnel"] for r in good])
        conns = idle[0]["conns"]
        print("**Idle tunnels**: {} upgraded connections opened through screenproxy to a backend "
              "that stays quiet; screenproxy's RSS (VmRSS) is sampled after a pause before they "
              "open and again after all are open and a pause, and (open − before) ÷ tunnels is "
              "the cost of one. Each tunnel then echoes one byte (alive), and all are closed; "
              "RSS and descriptors after closing show what stays behind.\n".format(conns))
        verdict = ("no measurement" if kib is None else
                   "meets" if kib <= IDLE_KIB_TARGET else "**misses**")
        print("KiB per idle tunnel, median over rounds: **{}** (target ≤ {:g} KiB: {})\n"
              .format(fmt(kib, ".2f"), IDLE_KIB_TARGET, verdict))
        print("| round | tunnels | alive | opened in s | RSS before MiB | RSS open MiB | "
              "KiB per tunnel | RSS after closing MiB | fds before / open / closed | "
              "threads before / open |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        mib = lambda kb: fmt(None if kb is None else kb / 1024, ".1f")
        for r in idle:
            if r["alive"] is None:
                print(f"| {r['round']} | {r['conns']} | failed: {r['error'] or 'no result'} "
                      "| | | | | | | |")
                continue
            print("| {} | {} | {} | {} | {} | {} | {} | {} | {} / {} / {} | {} / {} |".format(
                r["round"], r["conns"], r["alive"], fmt(r["open_seconds"], ".2f"),
                mib(r["rss_before_kb"]), mib(r["rss_open_kb"]), fmt(r["kib_per_tunnel"], ".2f"),
                mib(r["rss_closed_kb"]), r["fds_before"], r["fds_open"], r["fds_closed"],
                r["threads_before"], r["threads_open"]))
        print()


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
    ap.add_argument("--backend-logs", action="append", default=[])
    ap.add_argument("out")
    args = ap.parse_args()
    if args.backend_logs:
        reduce_backend_logs(args.backend_logs, args.out)
    rows = load(args.out)
    tunnel_bulk, tunnel_idle = load_tunnels(args.out)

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
    others += [r["other_cpu_pct"] for r in tunnel_bulk if r["other_cpu_pct"] is not None]
    if others and med(others) >= 15:
        print(f"**Busy machine**: processes outside the benchmark used {med(others):.0f}% of all "
              f"cores in the median measurement (max {max(others)}%); the figures are noisy, "
              "ratios within a round less so.\n")

    all_problems = {(w, t): problems(by.get((w, t), [])) for w in workloads for t in targets}
    tunnel_probs = tunnel_problems(tunnel_bulk, tunnel_idle)
    if any(all_problems.values()) or tunnel_probs:
        print("**Unexpected results** (a fast error is not a success; see wrk.log, tunnel.log, "
              "screenproxy-errors.txt and screenproxy-tunnel-errors.txt):\n")
        for (w, t), ps in all_problems.items():
            for p in ps:
                print(f"- {t} {w}: {p}")
        for p in tunnel_probs:
            print(f"- {p}")
        print()


    def ratio_txt(xs):
        return "{} ({}–{})".format(fmt(med(xs), ".2f"), fmt(min(xs, default=None), ".2f"),
                                   fmt(max(xs, default=None), ".2f"))

    ka1 = "nginx-ka1" in targets
    if "screenproxy" in targets and ("nginx" in targets or ka1):
        print("## screenproxy against nginx proxy_pass\n")
        print("req/s ratio = median over rounds of screenproxy req/s ÷ nginx req/s in the same "
              "round (min–max in brackets); above 1 means screenproxy is faster. CPU is "
              "user+system time of the proxy's processes per completed request. ⚠ marks a workload "
              "with unexpected results (listed above).{}\n".format(
                  " *nginx-ka1* is the same nginx with its upstream pool held to 1 idle "
                  "connection per worker (2 in all), the most screenproxy keeps: the peer with "
                  "a matched pool." if ka1 else ""))
        print("| workload | screenproxy req/s | nginx req/s | ratio req/s | screenproxy CPU µs/req |"
              " nginx CPU µs/req | p99 ms screenproxy / nginx | backend conns opened by "
              "screenproxy per run | stderr bytes/req |" +
              (" nginx-ka1 req/s | ratio to nginx-ka1 | nginx-ka1 CPU µs/req | p99 ms nginx-ka1 "
               "| backend conns opened by nginx-ka1 per run |" if ka1 else ""))
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|" + ("---:|" * 5 if ka1 else ""))
        for w in workloads:
            sp, ng, nk = ok(w, "screenproxy"), ok(w, "nginx"), ok(w, "nginx-ka1")
            if not sp or not (ng or nk):
                continue
            rat = ratios(w, "screenproxy", "nginx")
            opened = [r["backend_conns_opened"] for r in sp]
            logb = [r["log_bytes"] / r["requests"] for r in sp
                    if r["log_bytes"] is not None and r["requests"]]
            flag = " ⚠" if any(all_problems.get((w, t)) for t in ("screenproxy",) + PLAIN_PEERS) else ""
            line = "| {}{} | {} | {} | {} | {} | {} | {} / {} | {} | {} |".format(
                w, flag, fmt(med([r["rps"] for r in sp]), ",.0f"),
                fmt(med([r["rps"] for r in ng]), ",.0f"),
                ratio_txt(rat),
                fmt(med(cpu_us(sp, "proxy_cpu_ticks")), ".1f"),
                fmt(med(cpu_us(ng, "proxy_cpu_ticks")), ".1f"),
                fmt(med([r["p99_ms"] for r in sp]), ".2f"),
                fmt(med([r["p99_ms"] for r in ng]), ".2f"),
                fmt(med(opened), ",.0f"),
                fmt(med(logb), ",.0f" if (med(logb) or 0) >= 10 else ".1f"))
            if ka1:
                line += " {} | {} | {} | {} | {} |".format(
                    fmt(med([r["rps"] for r in nk]), ",.0f"),
                    ratio_txt(ratios(w, "screenproxy", "nginx-ka1")),
                    fmt(med(cpu_us(nk, "proxy_cpu_ticks")), ".1f"),
                    fmt(med([r["p99_ms"] for r in nk]), ".2f"),
                    fmt(med([r["backend_conns_opened"] for r in nk]), ",.0f"))
            print(line)
        print()

    https = [w for w in workloads if w.startswith("https-")]
    if https:
        print_https(https, targets, ok, ratios, ratio_txt, cpu_us, all_problems)

    if tunnel_bulk or tunnel_idle:
        print_tunnels(tunnel_bulk, tunnel_idle)
    if workloads:
        print_per_workload(workloads, targets, by, ok, ratios, cpu_us)
    print_memory_and_checks(args.out, rows)


def print_https(workloads, targets, ok, ratios, ratio_txt, cpu_us, all_problems):
    print("## https backends: screenproxy against nginx proxy_pass https://\n")
    print("wrk speaks plain HTTP to the proxy; the proxy speaks TLS to an https backend (nginx, "
          "one worker) and verifies its certificate against the benchmark's CA. *screenproxy-h1* "
          "goes to a backend port that offers HTTP/1.1 alone, *screenproxy-h2* to one that also "
          "offers h2 (used when the proxy offers it in ALPN). *nginx-tls* is nginx proxy_pass "
          "https:// with its upstream pool of 64 idle connections per worker and TLS sessions "
          "reused, *nginx-tls-ka1* the same held to 1 per worker; nginx speaks HTTP/1.1 alone "
          "to a backend. Ratios as above: the median of the per-round ratio (min–max). "
          "*backend protocol*: what the requests arrived in at the backend.\n")
    print("| workload | target | backend protocol | req/s | ratio to nginx-tls | "
          "ratio to nginx-tls-ka1 | proxy CPU µs/req | p99 ms | backend conns opened per run |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|")
    for w in workloads:
        for t in TLS_TARGETS:
            rs = ok(w, t)
            if not rs:
                continue
            flag = " ⚠" if all_problems.get((w, t)) else ""
            protocols = sorted({p for r in rs for p in r["protocols"].split()})
            print("| {} | {}{} | {} | {} | {} | {} | {} | {} | {} |".format(
                w, t, flag, ", ".join(protocols) or "n/a",
                fmt(med([r["rps"] for r in rs]), ",.0f"),
                "–" if t == "nginx-tls" else ratio_txt(ratios(w, t, "nginx-tls")),
                "–" if t == "nginx-tls-ka1" else ratio_txt(ratios(w, t, "nginx-tls-ka1")),
                fmt(med(cpu_us(rs, "proxy_cpu_ticks")), ".1f"),
                fmt(med([r["p99_ms"] for r in rs]), ".2f"),
                fmt(med([r["backend_conns_opened"] for r in rs]), ",.0f")))
    print()
    h2 = {p for w in workloads for r in ok(w, "screenproxy-h2") for p in r["protocols"].split()}
    if h2 and "HTTP/2.0" not in h2:
        print("screenproxy-h2 reached the backend in {} alone: this binary did not offer h2 in "
              "ALPN, so its figures are those of HTTP/1.1 over TLS.\n".format(", ".join(sorted(h2))))
    print("**TLS handshakes per 10,000 requests**: the connections the proxy opened to the https "
          "backend during a measurement (one handshake each, counted in the backend's access "
          "log by `$connection`), split by `$ssl_session_reused` into full handshakes and "
          "resumed sessions, per 10,000 requests wrk completed; the median over rounds "
          "(min–max of the total). Connections opened during the warm-up and kept in a pool "
          "cost nothing here.\n")
    print("| workload | target | handshakes / 10k req | full / 10k req | resumed / 10k req | "
          "resumed % |")
    print("|---|---|---:|---:|---:|---:|")
    for w in workloads:
        for t in TLS_TARGETS:
            rs = [r for r in ok(w, t) if r["requests"] and r["backend_conns_opened"] is not None
                  and r["tls_resumed"] is not None]
            if not rs:
                if ok(w, t):
                    print(f"| {w} | {t} | n/a | | | |")
                continue
            per = lambda n, r: n * 1e4 / r["requests"]
            total = [per(r["backend_conns_opened"], r) for r in rs]
            full = [per(r["backend_conns_opened"] - r["tls_resumed"], r) for r in rs]
            resumed = [per(r["tls_resumed"], r) for r in rs]
            opened = sum(r["backend_conns_opened"] for r in rs)
            form = lambda x: fmt(x, ",.0f" if (x or 0) >= 10 else ".2f")
            print("| {} | {} | {} ({}–{}) | {} | {} | {} |".format(
                w, t, form(med(total)), form(min(total)), form(max(total)), form(med(full)),
                form(med(resumed)),
                fmt(100 * sum(r["tls_resumed"] for r in rs) / opened, ".0f") if opened else "–"))
    print()


def print_per_workload(workloads, targets, by, ok, ratios, cpu_us):
    print("## Per workload\n")
    print("Medians over rounds. *range* = min–max req/s. *vs nginx* = median of the per-round "
          "ratio (*vs nginx-ka1*: to the peer with the matched pool; for the https workloads "
          "the ratios are to nginx-tls and nginx-tls-ka1). *CPU µs/req*: user+system time per completed request of the proxy (all its "
          "processes and threads) and of the backend. *backend req*: requests that reached the "
          "backend, summed over rounds (in-flight requests that wrk abandoned at the end "
          "count too). *conns opened*: backend connections accepted during a measurement "
          "(median per run; used in brackets). *non-2xx*: summed over rounds. *other CPU*: "
          "CPU used by processes outside the benchmark, % of all cores, median (max).\n")
    for w in workloads:
        print(f"### {w}: {WORKLOAD_TEXT.get(w, w)}\n")
        peer, peer_ka1 = peers_of(w)
        ka1 = peer_ka1 in targets
        print(f"| target | req/s | range | vs {peer} | " + (f"vs {peer_ka1} | " if ka1 else "") +
              "p50 ms | p99 ms | proxy CPU µs/req | "
              "backend CPU µs/req | backend req / client req | conns opened (used) | "
              "non-2xx / requests | sock err | other CPU % |")
        print("|---|---:|---:|---:|" + ("---:|" if ka1 else "") +
              "---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for t in targets:
            rs = ok(w, t)
            if not rs:
                if by.get((w, t)):
                    print(f"| {t} | no result | | | | | | | | | | | |" + (" |" if ka1 else ""))
                continue
            rat = ratios(w, t, peer) if peer in targets else []
            rat_ka1 = ratios(w, t, peer_ka1) if ka1 else []
            breq = [r["backend_requests"] for r in rs]
            breq_txt = ("n/a" if None in breq else
                        "{:,} / {:,}".format(sum(breq), sum(r["requests"] for r in rs)))
            opened = [r["backend_conns_opened"] for r in rs]
            used = [r["backend_conns_used"] for r in rs]
            oth = [r["other_cpu_pct"] for r in rs]
            print("| {} | {} | {}–{} | {} |{} {} | {} | {} | {} | {} | {} ({}) | {:,} / {:,} | {} "
                  "| {} ({}) |".format(
                      t, fmt(med([r["rps"] for r in rs]), ",.0f"),
                      fmt(min(r["rps"] for r in rs), ",.0f"),
                      fmt(max(r["rps"] for r in rs), ",.0f"),
                      fmt(med(rat), ".2f", "–"),
                      " {} |".format(fmt(med(rat_ka1), ".2f", "–")) if ka1 else "",
                      fmt(med([r["p50_ms"] for r in rs]), ".2f"),
                      fmt(med([r["p99_ms"] for r in rs]), ".2f"),
                      "–" if t == "direct" else fmt(med(cpu_us(rs, "proxy_cpu_ticks")), ".1f"),
                      fmt(med(cpu_us(rs, "backend_cpu_ticks")), ".1f"),
                      breq_txt, fmt(med(opened), ",.0f"), fmt(med(used), ",.0f"),
                      sum(r["non2xx"] for r in rs), sum(r["requests"] for r in rs),
                      sum(r["sock_errors"] for r in rs), fmt(med(oth), ".0f"), max(oth)))
        print()


def print_memory_and_checks(out, rows):
    rounds = read_csv(os.path.join(out, "rounds.csv"))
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
        for t in PROXIES:
            rr = sorted((x for x in rounds if x["target"] == t), key=lambda x: int(x["round"]))
            if not rr:
                continue
            print("| {} | {} | {:.1f} / {:.1f} | {} | {} |".format(
                t, " | ".join("{:.1f}".format(int(x["vmrss_kb"]) / 1024) for x in rr),
                int(rr[-1]["max_vmhwm_kb"]) / 1024, int(rr[-1]["sum_vmhwm_kb"]) / 1024,
                rr[-1]["threads"],
                " ".join(x["fds"] for x in rr)))
        for t in ("screenproxy", "screenproxy-h1", "screenproxy-h2"):
            sp = [r for r in rows if r["target"] == t and r["ok"] and r["proxy_rss_kb"]]
            if sp:
                print(f"\n{t} RSS after each of its measurements, MiB (in run order): " +
                      " ".join("{:.1f}".format(r["proxy_rss_kb"] / 1024) for r in sp))
        print()

    chk = os.path.join(out, "checks.txt")
    if os.path.exists(chk):
        print("## Functional checks (curl, before and after measuring)\n")
        print("```\n" + open(chk).read().rstrip() + "\n```")


if __name__ == "__main__":
    sys.exit(main())
