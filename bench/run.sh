#!/usr/bin/env bash
# Whole-proxy load benchmark: screenproxy against nginx proxy_pass, in front of the same nginx
# backend, with wrk, on loopback. `make bench` builds the release binary and runs this script.
#
# Targets (wrk -> target -> backend; every server listens on 127.0.0.1 except screenproxy,
# which listens on every interface of its port). wrk always speaks plain HTTP to the target.
# To the plain backend (the workloads get .. multipart):
#   direct       wrk talks to the backend itself: the ceiling of the machine
#   screenproxy  build/release/screenproxy -port P -backend http://127.0.0.1:B
#   nginx        nginx proxy_pass, 2 workers, upstream keepalive 64, HTTP/1.1, Connection ""
#   nginx-ka1    the same with upstream keepalive 1 in each worker: at most 2 idle backend
#                connections, the pool screenproxy keeps (the matched-pool peer)
# To the https backend (nginx, one worker, a certificate from a CA that openssl makes in
# $SCRATCH/tls at every start; the workloads https-get, https-json):
#   screenproxy-h1   screenproxy -backend https://127.0.0.1:B1, a port that offers HTTP/1.1 alone
#                    (by address, verified against the certificate's IP entry: nginx resolves
#                    its upstream's name once at start, screenproxy at every dial, so a name
#                    would compare lookups, not proxies)
#   screenproxy-h2   screenproxy -backend https://127.0.0.1:B2, a port that also offers h2 (ALPN
#                    picks h2 when the proxy offers it); both run with SSL_CERT_FILE=<the CA>
#   nginx-tls        nginx proxy_pass https://, upstream keepalive 64, the certificate verified
#                    against the CA for "localhost", TLS sessions reused (HTTP/1.1 only)
#   nginx-tls-ka1    the same with upstream keepalive 1 in each worker
# Workloads (bench/workload.lua):
#   get        GET /search?q=hello+world&page=2
#   blocked    GET /search?q=select+*+from+users   (screenproxy answers 403 without the backend;
#              nginx just forwards it, which is the comparison the targets use; direct skips it)
#   form       POST, 986 B application/x-www-form-urlencoded, 10 fields
#   json       POST, 1,008 B application/json, an object of 10 string members
#   multipart  POST, multipart/form-data, 2 text fields and a 256 KiB file (262,578 B body)
#   https-get  the get request through the https targets
#   https-json the json request through the https targets; for both, the https backend's log
#              gives the TLS handshakes (full and resumed) the proxy made per 10,000 requests
#   tunnel     protocol-upgrade tunnels, driven by build/release/tunnel_load in front of a
#              tunnel_load backend (not nginx): TUNNEL_BYTES through one upgraded connection
#              client -> backend (up), backend -> client (down) and both ways at once (both),
#              direct, through a second screenproxy and through a plain relay (tunnel_load
#              relay: the reference for any process that copies the bytes); then
#              TUNNEL_IDLE_CONNS quiet tunnels held open through that screenproxy and its
#              resident size per tunnel. The nginx targets have no part in it.
# A workload runs on the targets of TARGETS that serve it; a target none of the chosen
# workloads uses is not started.
#
# Rounds: for each workload every target once, in an order that rotates from round to round.
# One measurement = WARMUP s of unmeasured load, wait until the servers are idle, DURATION s of
# measured load (wrk keep-alive, THREADS threads, CONNS connections), wait until idle again.
#
# Arguments: workload names, the same as WORKLOADS ("bash bench/run.sh tunnel" runs only the
# tunnel workload, without nginx and wrk).
#
# Environment (all optional):
#   DURATION=5        seconds per measured wrk run        QUICK=1   ROUNDS=1 and DURATION=3
#   WARMUP=1          seconds of unmeasured load before each run
#   ROUNDS=3          rounds
#   CONNS=50          wrk connections (keep-alive)        THREADS=1 wrk threads
#   TIMEOUT=10s       wrk --timeout: a slower response counts as a socket error
#   TARGETS="direct screenproxy nginx nginx-ka1 screenproxy-h1 screenproxy-h2 nginx-tls nginx-tls-ka1"
#   WORKLOADS="get blocked form json multipart https-get https-json tunnel"
#   TUNNEL_BYTES=1G   bytes per direction of one tunnel transfer (K, M, G: powers of 1024)
#   TUNNEL_MODES="up down both"
#   TUNNEL_RELAY=1    0: no transfers through the reference relay
#   TUNNEL_IDLE_CONNS=1000   idle tunnels held open at once (0: no idle measurement)
#   TUNNEL_SETTLE=2   seconds of quiet before each resident-size sample of the idle measurement
#   TUNNEL_LOAD_BIN=<repo>/build/release/tunnel_load
#   SCREENPROXY_BIN=<repo>/build/release/screenproxy
#   SCREENPROXY_STDERR=$SCRATCH/screenproxy/stderr.log   where screenproxy's diagnostic log goes;
#                     truncated after every measurement (its size per request is reported);
#                     /dev/null turns the log-size figures off (the tunnels' screenproxy
#                     logs to $SCRATCH/screenproxy-tunnel/stderr.log, screenproxy-h1 and -h2 to
#                     $SCRATCH/<target>/stderr.log, or all to /dev/null as well)
#   PORT_BASE=28080   plain backend ports PORT_BASE..+2 and +4 (one per target: direct,
#                     screenproxy, nginx, nginx-ka1), https backend ports +5..+8 (screenproxy-h1,
#                     screenproxy-h2 (h2 offered), nginx-tls, nginx-tls-ka1); the targets:
#                     screenproxy +10, nginx +11, nginx-ka1 +14, screenproxy-h1 +15,
#                     screenproxy-h2 +16, nginx-tls +17, nginx-tls-ka1 +18; tunnel backend +3,
#                     the tunnels' screenproxy +12, the relay +13; the script refuses to start if
#                     one it needs is taken
#   BENCH_CPUS=       the CPUs everything runs on (taskset list); by default the first two the
#                     script may use when it may use more, so that wrk, the proxies and the
#                     backends share two cores as on the machine the targets were set on (the
#                     proxy's default of one event loop per core then gives two, as nginx has two
#                     workers); "all" leaves the CPUs as they are
#   SCRATCH=/tmp/screenproxy-bench   configs, pid files, temp dirs, logs (emptied at start)
#   OUT=<repo>/bench/out/<timestamp>  results: summary.md, raw.csv, rounds.csv, backend.csv,
#                     tunnel.csv, tunnel-idle.csv, checks.txt, env.txt, wrk.log
#
# Every process the script starts is ended by its PID when it exits (also on Ctrl-C).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)

case "${1:-}" in
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  -*) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  *) WORKLOADS="$*" ;;
esac

# A machine with 10 cores or more runs the separate-core layout (bench/cores.sh: load generator,
# backend and proxy each on cores of their own); BENCH_LAYOUT=two-core keeps this one there.
# (bench/cores.sh runs this script's tunnel workload with BENCH_LAYOUT=two-core and its sides pinned.)
[ -n "${BENCH_CPUS_PROXY:-}" ] && BENCH_LAYOUT=two-core
[ -n "${BENCH_CORES:-}" ] && BENCH_LAYOUT=${BENCH_LAYOUT:-cores}
BENCH_LAYOUT=${BENCH_LAYOUT:-$(python3 -c 'import os; print("cores" if len(os.sched_getaffinity(0)) >= 10 else "two-core")')}
case "$BENCH_LAYOUT" in
  cores) exec bash "$HERE/cores.sh" "$@" ;;
  two-core) ;;
  *) echo "run.sh: BENCH_LAYOUT is cores or two-core" >&2; exit 2 ;;
esac

# Two cores, as the targets were set on (see BENCH_CPUS above): the script starts again on them.
if [ -z "${BENCH_ON_CPUS:-}" ]; then
  BENCH_CPUS=${BENCH_CPUS:-$(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[:2])) if len(c) > 2 else "all")')}
  if [ "$BENCH_CPUS" != all ]; then
    export BENCH_ON_CPUS=$BENCH_CPUS
    exec taskset -c "$BENCH_CPUS" bash "$0" "$@"
  fi
fi

QUICK=${QUICK:-0}
if [ "$QUICK" = 1 ]; then
  ROUNDS=${ROUNDS:-1}; DURATION=${DURATION:-3}
else
  ROUNDS=${ROUNDS:-3}; DURATION=${DURATION:-5}
fi
WARMUP=${WARMUP:-1}
CONNS=${CONNS:-50}
THREADS=${THREADS:-1}
TIMEOUT=${TIMEOUT:-10s}
TARGETS=${TARGETS:-direct screenproxy nginx nginx-ka1 screenproxy-h1 screenproxy-h2 nginx-tls nginx-tls-ka1}
WORKLOADS=${WORKLOADS:-get blocked form json multipart https-get https-json tunnel}
TUNNEL_BYTES=${TUNNEL_BYTES:-1G}
TUNNEL_MODES=${TUNNEL_MODES:-up down both}
TUNNEL_RELAY=${TUNNEL_RELAY:-1}
TUNNEL_IDLE_CONNS=${TUNNEL_IDLE_CONNS:-1000}
TUNNEL_SETTLE=${TUNNEL_SETTLE:-2}
TUNNEL_LOAD_BIN=${TUNNEL_LOAD_BIN:-$REPO/build/release/tunnel_load}
SCREENPROXY_BIN=${SCREENPROXY_BIN:-$REPO/build/release/screenproxy}
SCRATCH=${SCRATCH:-/tmp/screenproxy-bench}
SCREENPROXY_STDERR=${SCREENPROXY_STDERR:-$SCRATCH/screenproxy/stderr.log}
declare -A SP_STDERR=( [screenproxy]=$SCREENPROXY_STDERR )   # the diagnostic log of each
                                                             # screenproxy target
if [ "$SCREENPROXY_STDERR" = /dev/null ]; then
  TUNNEL_STDERR=/dev/null
  SP_STDERR[screenproxy-h1]=/dev/null; SP_STDERR[screenproxy-h2]=/dev/null
else
  TUNNEL_STDERR=$SCRATCH/screenproxy-tunnel/stderr.log
  SP_STDERR[screenproxy-h1]=$SCRATCH/screenproxy-h1/stderr.log
  SP_STDERR[screenproxy-h2]=$SCRATCH/screenproxy-h2/stderr.log
fi
PORT_BASE=${PORT_BASE:-28080}
OUT=${OUT:-$REPO/bench/out/$(date +%Y%m%d-%H%M%S)}
LUA=$HERE/workload.lua
TLS_DIR=$SCRATCH/tls   # the benchmark's CA and the https backend's certificate and key

PLAIN_TARGETS="direct screenproxy nginx nginx-ka1"   # in front of the plain backend
TLS_TARGETS="screenproxy-h1 screenproxy-h2 nginx-tls nginx-tls-ka1"   # of the https backend
for t in $TARGETS; do
  [[ " $PLAIN_TARGETS $TLS_TARGETS " == *" $t "* ]] ||
    { echo "run.sh: unknown target $t" >&2; exit 2; }
done
HTTP_WORKLOADS=""   # the wrk workloads; the tunnel workload runs apart from them
TUNNEL=0
for w in $WORKLOADS; do
  case "$w" in
    get|blocked|form|json|multipart|https-get|https-json)
      HTTP_WORKLOADS="${HTTP_WORKLOADS:+$HTTP_WORKLOADS }$w" ;;
    tunnel) TUNNEL=1 ;;
    *) echo "run.sh: unknown workload $w" >&2; exit 2 ;;
  esac
done

runs_workload() {   # $1 target, $2 workload: whether the target serves the workload
  case "$2" in
    https-*) [[ " $TLS_TARGETS " == *" $1 "* ]] ;;
    blocked) [[ " $PLAIN_TARGETS " == *" $1 "* ]] && [ "$1" != direct ] ;;
    *) [[ " $PLAIN_TARGETS " == *" $1 "* ]] ;;
  esac
}

ACTIVE_TARGETS=""   # the targets of TARGETS that a chosen wrk workload runs on, in TARGETS order
for t in $TARGETS; do
  for w in $HTTP_WORKLOADS; do
    if runs_workload "$t" "$w"; then ACTIVE_TARGETS="${ACTIVE_TARGETS:+$ACTIVE_TARGETS }$t"; break; fi
  done
done
PLAIN_BACKEND=0; TLS_BACKEND=0   # which backends the active targets need
for t in $ACTIVE_TARGETS; do
  if [[ " $TLS_TARGETS " == *" $t "* ]]; then TLS_BACKEND=1; else PLAIN_BACKEND=1; fi
done
for w in $HTTP_WORKLOADS; do
  n=0
  for t in $ACTIVE_TARGETS; do runs_workload "$t" "$w" && n=$((n + 1)); done
  [ "$n" -gt 0 ] || echo "run.sh: no target in TARGETS serves the $w workload; it is left out" >&2
done
TUNNEL_TARGETS=""   # the targets of the tunnel workload: direct and screenproxy in TARGETS
                    # order, then relay
if [ "$TUNNEL" = 1 ]; then
  for t in $TARGETS; do
    case "$t" in direct|screenproxy) TUNNEL_TARGETS="${TUNNEL_TARGETS:+$TUNNEL_TARGETS }$t" ;; esac
  done
  [ -n "$TUNNEL_TARGETS" ] ||
    { echo "run.sh: the tunnel workload needs the direct or the screenproxy target" >&2; exit 2; }
  [ "$TUNNEL_RELAY" = 1 ] && TUNNEL_TARGETS="$TUNNEL_TARGETS relay"
  for m in $TUNNEL_MODES; do
    case "$m" in up|down|both) ;; *) echo "run.sh: unknown tunnel mode $m" >&2; exit 2 ;; esac
  done
  [[ "$TUNNEL_IDLE_CONNS" =~ ^[0-9]+$ ]] ||
    { echo "run.sh: TUNNEL_IDLE_CONNS must be a count" >&2; exit 2; }
  if ! [ -x "$TUNNEL_LOAD_BIN" ]; then
    echo "run.sh: no tunnel_load at $TUNNEL_LOAD_BIN (make build, or set TUNNEL_LOAD_BIN)" >&2
    exit 1
  fi
fi
NEEDED_TOOLS="curl python3 ss"
[ -n "$HTTP_WORKLOADS" ] && NEEDED_TOOLS="nginx wrk $NEEDED_TOOLS"
[ "$TLS_BACKEND" = 1 ] && NEEDED_TOOLS="$NEEDED_TOOLS openssl"
for tool in $NEEDED_TOOLS; do
  command -v "$tool" >/dev/null ||
    { echo "run.sh: missing $tool (bash scripts/install-deps.sh installs it)" >&2; exit 1; }
done
if [[ " $TARGETS " == *" screenproxy"* ]] && ! [ -x "$SCREENPROXY_BIN" ]; then
  echo "run.sh: no screenproxy binary at $SCREENPROXY_BIN (make build, or set SCREENPROXY_BIN)" >&2
  exit 1
fi

log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# The tunnel workload's sides pinned to cores of their own (set by bench/cores.sh): a taskset
# prefix per side, empty when the variable is not set.
PIN_CLIENT=(); PIN_BACKEND=(); PIN_PROXY=()
[ -n "${BENCH_CPUS_CLIENT:-}" ] && PIN_CLIENT=(taskset -c "$BENCH_CPUS_CLIENT")
[ -n "${BENCH_CPUS_BACKEND:-}" ] && PIN_BACKEND=(taskset -c "$BENCH_CPUS_BACKEND")
[ -n "${BENCH_CPUS_PROXY:-}" ] && PIN_PROXY=(taskset -c "$BENCH_CPUS_PROXY")

# ------------------------------------------------------------------ ports and processes
# Every target has a port of its own on its backend (own access log), so that what each proxy
# sends can be counted apart.
declare -A BACKEND_PORT=( [direct]=$PORT_BASE [screenproxy]=$((PORT_BASE + 1))
                          [nginx]=$((PORT_BASE + 2)) [nginx-ka1]=$((PORT_BASE + 4))
                          [screenproxy-h1]=$((PORT_BASE + 5)) [screenproxy-h2]=$((PORT_BASE + 6))
                          [nginx-tls]=$((PORT_BASE + 7)) [nginx-tls-ka1]=$((PORT_BASE + 8)) )
declare -A PORT=( [direct]=$PORT_BASE [screenproxy]=$((PORT_BASE + 10))
                  [nginx]=$((PORT_BASE + 11)) [nginx-ka1]=$((PORT_BASE + 14))
                  [screenproxy-h1]=$((PORT_BASE + 15)) [screenproxy-h2]=$((PORT_BASE + 16))
                  [nginx-tls]=$((PORT_BASE + 17)) [nginx-tls-ka1]=$((PORT_BASE + 18)) )
declare -A BACKEND_OF=( [direct]=backend [screenproxy]=backend [nginx]=backend
                        [nginx-ka1]=backend [screenproxy-h1]=backend-tls
                        [screenproxy-h2]=backend-tls [nginx-tls]=backend-tls
                        [nginx-tls-ka1]=backend-tls )
# The nginx proxies: their template and the upstream keep-alive pool of each worker.
declare -A NGINX_TEMPLATE=( [nginx]=nginx-proxy.conf [nginx-ka1]=nginx-proxy.conf
                            [nginx-tls]=nginx-proxy-tls.conf [nginx-tls-ka1]=nginx-proxy-tls.conf )
declare -A NGINX_KEEPALIVE=( [nginx]=64 [nginx-ka1]=1 [nginx-tls]=64 [nginx-tls-ka1]=1 )
# The tunnel workload's own pair: a tunnel_load backend, and a screenproxy in front of it.
# And a plain relay in front of the same backend, the reference for a process that copies bytes.
declare -A TUNNEL_PORT=( [direct]=$((PORT_BASE + 3)) [screenproxy]=$((PORT_BASE + 12))
                         [relay]=$((PORT_BASE + 13)) )
declare -A TUNNEL_PROC=( [screenproxy]=screenproxy-tunnel [relay]=tunnel-relay )
declare -A PID=()   # main pid of every process started: backend, backend-tls, the targets,
                    # tunnel-backend, screenproxy-tunnel, tunnel-relay
# Stopping order: the proxies before their backends.
ALL_PROCESSES="screenproxy nginx nginx-ka1 screenproxy-h1 screenproxy-h2 nginx-tls nginx-tls-ka1
               backend backend-tls screenproxy-tunnel tunnel-relay tunnel-backend"

render_conf() {   # $1 template, $2 destination, [$3 target: its ports and keep-alive pool]
  local t=${3:-}
  local -a own=()
  [ -n "$t" ] && own=(-e "s|@PORT_LISTEN@|${PORT[$t]}|g" -e "s|@PORT_UPSTREAM@|${BACKEND_PORT[$t]}|g"
                      -e "s|@KEEPALIVE@|${NGINX_KEEPALIVE[$t]:-}|g")
  sed -e "s|@PORT_BACKEND_DIRECT@|${BACKEND_PORT[direct]}|g" \
      -e "s|@PORT_BACKEND_SCREENPROXY@|${BACKEND_PORT[screenproxy]}|g" \
      -e "s|@PORT_BACKEND_NGINX@|${BACKEND_PORT[nginx]}|g" \
      -e "s|@PORT_BACKEND_NGINX_KA1@|${BACKEND_PORT[nginx-ka1]}|g" \
      -e "s|@PORT_BACKEND_SCREENPROXY_H1@|${BACKEND_PORT[screenproxy-h1]}|g" \
      -e "s|@PORT_BACKEND_SCREENPROXY_H2@|${BACKEND_PORT[screenproxy-h2]}|g" \
      -e "s|@PORT_BACKEND_NGINX_TLS@|${BACKEND_PORT[nginx-tls]}|g" \
      -e "s|@PORT_BACKEND_NGINX_TLS_KA1@|${BACKEND_PORT[nginx-tls-ka1]}|g" \
      -e "s|@TLS_DIR@|$TLS_DIR|g" "${own[@]}" "$1" > "$2"
}

make_tls_material() {   # a fresh CA and the https backend's certificate for localhost and
                        # 127.0.0.1, signed by it (RSA 2048, valid 2 days), in TLS_DIR
  rm -rf "$TLS_DIR"
  mkdir -p "$TLS_DIR"
  chmod 700 "$TLS_DIR"
  if ! ( cd "$TLS_DIR" && umask 077 &&
         openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
           -subj "/CN=screenproxy bench CA" &&
         openssl req -newkey rsa:2048 -nodes -keyout backend.key -out backend.csr \
           -subj /CN=localhost &&
         printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' \
           > backend.ext &&
         openssl x509 -req -in backend.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
           -out backend.pem -days 2 -extfile backend.ext &&
         openssl verify -CAfile ca.pem backend.pem ) > "$SCRATCH/openssl.log" 2>&1; then
    echo "run.sh: could not make the benchmark's CA and certificate (see $SCRATCH/openssl.log)" >&2
    exit 1
  fi
}

backend_url() {   # $1 target -> the URL of its port on its backend
  if [ "${BACKEND_OF[$1]}" = backend-tls ]; then
    echo "https://localhost:${BACKEND_PORT[$1]}"
  else
    echo "http://127.0.0.1:${BACKEND_PORT[$1]}"
  fi
}

curl_backend() {   # $@: curl arguments, then one URL made by backend_url (https: trusts the
                   # benchmark's CA, and localhost is 127.0.0.1)
  local url=${*: -1} port
  if [[ "$url" == https://* ]]; then
    port=${url#https://localhost:}; port=${port%%/*}
    curl --cacert "$TLS_DIR/ca.pem" --resolve "localhost:$port:127.0.0.1" "$@"
  else
    curl "$@"
  fi
}

start_process() {   # $1 name
  local name=$1 dir=$SCRATCH/$1
  mkdir -p "$dir"
  case "$name" in
    backend)
      nginx -p "$dir/" -c "$SCRATCH/conf/nginx-backend.conf" -e "$dir/error.log" \
        > "$dir/stdout.log" 2>&1 &
      PID[backend]=$! ;;
    backend-tls)
      nginx -p "$dir/" -c "$SCRATCH/conf/backend-tls.conf" -e "$dir/error.log" \
        > "$dir/stdout.log" 2>&1 &
      PID[backend-tls]=$! ;;
    nginx|nginx-ka1|nginx-tls|nginx-tls-ka1)
      nginx -p "$dir/" -c "$SCRATCH/conf/$name.conf" -e "$dir/error.log" \
        > "$dir/stdout.log" 2>&1 &
      PID[$name]=$! ;;
    screenproxy)
      mkdir -p "$dir/tmp"
      # Appending (O_APPEND) lets the script truncate the log while screenproxy writes to it.
      TMPDIR="$dir/tmp" "$SCREENPROXY_BIN" -port "${PORT[screenproxy]}" \
        -backend "http://127.0.0.1:${BACKEND_PORT[screenproxy]}" \
        > "$dir/stdout.log" 2>> "${SP_STDERR[screenproxy]}" &
      PID[screenproxy]=$! ;;
    screenproxy-h1|screenproxy-h2)
      # The benchmark's CA takes the place of the system's roots.
      mkdir -p "$dir/tmp"
      SSL_CERT_FILE="$TLS_DIR/ca.pem" TMPDIR="$dir/tmp" "$SCREENPROXY_BIN" -port "${PORT[$name]}" \
        -backend "https://127.0.0.1:${BACKEND_PORT[$name]}" \
        > "$dir/stdout.log" 2>> "${SP_STDERR[$name]}" &
      PID[$name]=$! ;;
    tunnel-backend)
      "${PIN_BACKEND[@]}" "$TUNNEL_LOAD_BIN" backend --port "${TUNNEL_PORT[direct]}" --lifetime 7200 \
        --max-conns $((TUNNEL_IDLE_CONNS + 256)) > "$dir/stdout.log" 2> "$dir/stderr.log" &
      PID[tunnel-backend]=$! ;;
    tunnel-relay)
      "${PIN_PROXY[@]}" "$TUNNEL_LOAD_BIN" relay --port "${TUNNEL_PORT[relay]}" --to "127.0.0.1:${TUNNEL_PORT[direct]}" \
        --lifetime 7200 > "$dir/stdout.log" 2> "$dir/stderr.log" &
      PID[tunnel-relay]=$! ;;
    screenproxy-tunnel)
      mkdir -p "$dir/tmp"
      TMPDIR="$dir/tmp" "${PIN_PROXY[@]}" "$SCREENPROXY_BIN" -port "${TUNNEL_PORT[screenproxy]}" \
        -backend "http://127.0.0.1:${TUNNEL_PORT[direct]}" \
        > "$dir/stdout.log" 2>> "$TUNNEL_STDERR" &
      PID[screenproxy-tunnel]=$! ;;
  esac
}

wait_ready() {   # $1 name, $2 port or URL: waits until it answers HTTP (at most 10 s)
  local i url=$2
  [[ "$url" == *://* ]] || url=http://127.0.0.1:$2
  for i in $(seq 1 100); do
    curl_backend -s -o /dev/null --max-time 1 "$url/" && return 0
    if ! kill -0 "${PID[$1]}" 2>/dev/null; then
      log "$1 exited during start-up; see $SCRATCH/$1/"
      return 1
    fi
    sleep 0.1
  done
  log "$1 did not answer on port $2 within 10 s"
  return 1
}

STOPPED=0
stop_all() {   # TERM (QUIT for the backend: a graceful stop writes out its log buffers),
               # KILL after 5 s; only the processes this script started, by PID
  [ "$STOPPED" = 1 ] && return 0
  STOPPED=1
  local name sig i
  for name in $ALL_PROCESSES; do
    [ -n "${PID[$name]:-}" ] || continue
    sig=TERM; [[ "$name" == backend* ]] && sig=QUIT
    kill -"$sig" "${PID[$name]}" 2>/dev/null || true
    for i in $(seq 1 50); do kill -0 "${PID[$name]}" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "${PID[$name]}" 2>/dev/null; then
      log "$name (${PID[$name]}) still running after 5 s, sending KILL"
      kill -KILL "${PID[$name]}" 2>/dev/null || true
    fi
    wait "${PID[$name]}" 2>/dev/null || true
  done
}
trap stop_all EXIT
trap 'log "interrupted"; exit 130' INT TERM

pids_of() {   # main pid and its children (the nginx workers)
  local p=${PID[$1]:-}
  [ -n "$p" ] || return 0
  echo "$p"
  cat /proc/"$p"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -v '^$' || true
}

cpu_ticks() {   # utime+stime in clock ticks, summed over the processes (all threads) of $@
  local files=() p n
  for n in "$@"; do
    for p in $(pids_of "$n"); do files+=("/proc/$p/stat"); done
  done
  [ ${#files[@]} -gt 0 ] || { echo 0; return; }
  awk '{ sub(/^.*\) /, ""); t += $12 + $13 } END { print t + 0 }' "${files[@]}" 2>/dev/null ||
    echo 0
}

mem_of() {   # $1 name -> "sum_vmrss_kb max_vmhwm_kb sum_vmhwm_kb nprocs threads fds"
  local p rss hwm thr s_rss=0 m_hwm=0 s_hwm=0 n=0 s_thr=0 fds=0
  for p in $(pids_of "$1"); do
    read -r rss hwm thr < <(awk '/^VmRSS:/{r=$2} /^VmHWM:/{h=$2} /^Threads:/{t=$2}
                                 END{print r+0, h+0, t+0}' /proc/"$p"/status 2>/dev/null) ||
      continue
    s_rss=$((s_rss + rss)); s_hwm=$((s_hwm + hwm)); s_thr=$((s_thr + thr)); n=$((n + 1))
    [ "$hwm" -gt "$m_hwm" ] && m_hwm=$hwm
    fds=$((fds + $(ls /proc/"$p"/fd 2>/dev/null | wc -l)))
  done
  echo "$s_rss $m_hwm $s_hwm $n $s_thr $fds"
}

# ------------------------------------------------------------------ workloads and checks
expected_status() {   # $1 target, $2 workload
  if [ "$2" = blocked ] && [ "$1" = screenproxy ]; then echo 403; else echo 200; fi
}

request_of() {   # $1 workload -> the request of workload.lua it sends (https-get sends get's)
  echo "${1#https-}"
}

dump_requests() {   # the exact paths, types and bodies wrk sends, for the curl checks
  mkdir -p "$SCRATCH/requests"
  local w
  for w in $(for w in $HTTP_WORKLOADS; do request_of "$w"; done | sort -u); do
    BENCH_WORKLOAD=$w BENCH_DUMP_DIR="$SCRATCH/requests" \
      wrk -t1 -c1 -d1s -s "$LUA" http://127.0.0.1:9/ > /dev/null 2>&1 || true
    [ -s "$SCRATCH/requests/$w.path" ] ||
      { echo "run.sh: could not build the $w request" >&2; exit 1; }
  done
}

curl_workload() {   # $1 port, $2 workload -> "status first-bytes-of-body"
  local w path type code
  w=$(request_of "$2")
  path=$(cat "$SCRATCH/requests/$w.path"); type=$(cat "$SCRATCH/requests/$w.type")
  local args=(-s --max-time 10 -o "$SCRATCH/resp" -w '%{http_code}' -H 'Host: shop.example.com'
              -A 'Mozilla/5.0 (X11; Linux x86_64) bench/1.0' -H 'Accept: */*' -H 'Expect:')
  if [ -n "$type" ]; then
    args+=(-H "Content-Type: $type" --data-binary @"$SCRATCH/requests/$w.body")
  fi
  code=$(curl "${args[@]}" "http://127.0.0.1:$1$path" 2>/dev/null) || true
  printf '%s %s' "${code:-000}" "$(head -c 40 "$SCRATCH/resp" 2>/dev/null | tr -c '[:print:]' ' ')"
}

CHECK_FAIL=0
check_all() {   # $1 label (before/after)
  local t w got exp
  for t in $ACTIVE_TARGETS; do
    for w in $HTTP_WORKLOADS; do
      runs_workload "$t" "$w" || continue
      exp=$(expected_status "$t" "$w")
      got=$(curl_workload "${PORT[$t]}" "$w")
      if [ "${got%% *}" = "$exp" ]; then
        echo "$1: ok   $t $w: $got" >> "$OUT/checks.txt"
      else
        echo "$1: FAIL $t $w: expected $exp, got $got" >> "$OUT/checks.txt"
        CHECK_FAIL=1
      fi
    done
  done
}

# ------------------------------------------------------------------ measuring
stat_ticks() {   # "busy total" ticks of all cores from /proc/stat (busy = user+nice+system)
  head -1 /proc/stat | awk '{ print $2 + $3 + $4, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }'
}

children_ticks() {   # CPU ticks of this shell's finished children (wrk) from a `times` dump
  awk -v hz="$(getconf CLK_TCK)" 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { split($i, a, "m"); sub(/s$/, "", a[2]); t += a[1] * 60 + a[2] }
    printf "%d\n", t * hz + 0.5 }' "$1"
}

drain() {   # $@ names: wait (at most 30 s) until they (the target and its backend) stop using
            # CPU: a slow proxy keeps working on requests that wrk gave up on, which must not
            # leak into the next measurement
  local a b i
  b=$(cpu_ticks "$@")
  for i in $(seq 1 150); do
    sleep 0.2
    a=$b
    b=$(cpu_ticks "$@")
    [ $((b - a)) -le 2 ] && return 0
  done
  log "  $1 still busy after 30 s of draining"
}

mark() {   # $1 start|end, $2 round, $3 target, $4 workload: a marker line in the backend's log
  curl_backend -s -o /dev/null --max-time 2 \
    "$(backend_url "$3")/__bench_mark/$1/$2/$4/$3" || true
}

declare -A SP_LOG_FILE=()   # 1 for a screenproxy target whose stderr is a regular file whose
                            # size can be measured
# "http: proxy error: request canceled" is what an exchange ends with when its client goes away:
# wrk drops up to CONNS requests in flight at the end of every run. Counted apart from the others.
sp_log_take() {   # $1 target, $2 round, $3 workload -> "bytes,error_lines,canceled_lines";
                  # empties the log
  local t=$1 f=${SP_STDERR[$1]}
  if [ "${SP_LOG_FILE[$t]:-0}" != 1 ]; then echo ",,"; return; fi
  local bytes errs canc label=$2 prefix=$1
  [ "$t" != screenproxy ] && label="$2 $t"
  bytes=$(stat -c %s "$f")
  canc=$(grep -a -c 'http: proxy error: request canceled$' "$f" || true)
  errs=$(grep -a -E 'http: (proxy error|panic)' "$f" |
         grep -a -c -v 'http: proxy error: request canceled$' || true)
  if [ "${errs:-0}" -gt 0 ]; then
    { echo "--- round $label $3"
      grep -a -E 'http: (proxy error|panic)' "$f" |
        grep -a -v -m 20 'http: proxy error: request canceled$' || true
    } >> "$OUT/screenproxy-errors.txt"
  fi
  [ "$2" = 1 ] && head -c 4096 "$f" > "$OUT/$prefix-stderr-$3.sample"
  : > "$f"
  echo "$bytes,${errs:-0},${canc:-0}"
}

measure() {   # $1 round, $2 target, $3 workload
  local r=$1 t=$2 w=$3 url=http://127.0.0.1:${PORT[$2]} c0 c1 b0 b1 k0 k1 other line spl
  local rss="" be=${BACKEND_OF[$2]} req
  local -a st0 st1
  req=$(request_of "$w")
  BENCH_WORKLOAD=$req wrk -t"$THREADS" -c"$CONNS" -d"${WARMUP}s" --timeout "$TIMEOUT" -s "$LUA" \
    "$url" > /dev/null 2>&1 || true
  drain "$t" "$be"
  [[ "$t" == screenproxy* ]] && sp_log_take "$t" 0 "$w" > /dev/null   # warm-up lines are not counted
  mark start "$r" "$t" "$w"
  times > "$SCRATCH/times0"   # in this shell: a subshell would not see wrk's CPU time
  c0=$(cpu_ticks "$t"); b0=$(cpu_ticks "$be"); st0=($(stat_ticks))
  echo "=== round=$r target=$t workload=$w $(date +%H:%M:%S)" >> "$OUT/wrk.log"
  BENCH_WORKLOAD=$req wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --timeout "$TIMEOUT" \
    --latency -s "$LUA" "$url" > "$SCRATCH/wrk.out" 2>&1 || true
  st1=($(stat_ticks)); c1=$(cpu_ticks "$t"); b1=$(cpu_ticks "$be")
  times > "$SCRATCH/times1"
  drain "$t" "$be"
  mark end "$r" "$t" "$w"
  spl=",,"
  if [[ "$t" == screenproxy* ]]; then
    spl=$(sp_log_take "$t" "$r" "$w")
    rss=$(mem_of "$t" | cut -d' ' -f1)
  fi
  k0=$(children_ticks "$SCRATCH/times0"); k1=$(children_ticks "$SCRATCH/times1")
  # CPU used meanwhile by processes outside the benchmark (other work on this shared machine),
  # in % of all cores: busy ticks minus those of the target, the backend and wrk.
  other=$(awk -v busy=$((st1[0] - st0[0])) -v tot=$((st1[1] - st0[1])) \
              -v ours=$(( (c1 - c0) + (b1 - b0) + (k1 - k0) )) \
    'BEGIN { o = busy - ours; if (o < 0) o = 0; printf "%.0f", (tot > 0 ? 100 * o / tot : 0) }')
  cat "$SCRATCH/wrk.out" >> "$OUT/wrk.log"
  line=$(grep '^WRKRESULT' "$SCRATCH/wrk.out" || true)
  if [ -z "$line" ]; then
    log "  $t/$w: wrk produced no result (see $OUT/wrk.log)"
    echo "$r,$t,$w,,,,,,,,,,,,,,,,,,$CONNS" >> "$OUT/raw.csv"
    return
  fi
  # WRKRESULT workload=.. requests=.. duration_s=.. rps=.. p50_ms=.. p90_ms=.. p99_ms=..
  #           max_ms=.. non2xx3xx=.. err_connect=.. err_read=.. err_write=.. err_timeout=.. bytes=..
  local W_requests W_duration_s W_rps W_p50_ms W_p90_ms W_p99_ms W_max_ms W_non2xx3xx
  local W_err_connect W_err_read W_err_write W_err_timeout W_bytes W_workload
  eval "$(echo "$line" | cut -d' ' -f2- | tr ' ' '\n' | grep -E '^[a-z0-9_]+=[0-9a-z.]+$' |
          sed 's/^/W_/')"
  local errs=$((W_err_connect + W_err_read + W_err_write + W_err_timeout))
  local tw
  tw=$(ss -Htan state time-wait 2>/dev/null | wc -l)
  echo "$r,$t,$w,$W_requests,$W_duration_s,$W_rps,$W_p50_ms,$W_p90_ms,$W_p99_ms,$W_max_ms,$W_non2xx3xx,$errs,$((c1 - c0)),$((b1 - b0)),$((k1 - k0)),$other,$rss,$spl,$tw,$CONNS" \
    >> "$OUT/raw.csv"
  log "  $(printf '%-14s %-10s %8.0f req/s  p50 %7.2f ms  p99 %7.2f ms  non-2xx %d  sock-err %d  other-cpu %s%%' \
    "$t" "$w" "$W_rps" "$W_p50_ms" "$W_p99_ms" "$W_non2xx3xx" "$errs" "$other")"
}

rounds_row() {   # $1 round: memory, threads and descriptors of each proxy after the round
  local t
  for t in screenproxy nginx nginx-ka1 screenproxy-h1 screenproxy-h2 nginx-tls nginx-tls-ka1; do
    [[ " $ACTIVE_TARGETS " == *" $t "* ]] || continue
    echo "$1,$t,$(mem_of "$t" | tr ' ' ',')" >> "$OUT/rounds.csv"
  done
}

# ------------------------------------------------------------------ tunnels
TUNNEL_LOG_FILE=0   # 1 when the tunnels' screenproxy logs to a regular file
# The tunnels' screenproxy logs the screening of each upgrade request (begin, the query values,
# end) and nothing when a tunnel ends: any other line is a fault, kept for the summary.
TUNNEL_LOG_EXPECTED='-------(begin|end)---------$|\[queryValues\] '
tunnel_log_take() {   # $1 label -> count of unexpected lines (empty without a log); empties it
  if [ "$TUNNEL_LOG_FILE" != 1 ]; then echo ""; return; fi
  local n
  n=$(grep -a -c -v -E -e "$TUNNEL_LOG_EXPECTED" "$TUNNEL_STDERR" || true)
  if [ "${n:-0}" -gt 0 ]; then
    { echo "--- $1"; grep -a -v -m 20 -E -e "$TUNNEL_LOG_EXPECTED" "$TUNNEL_STDERR" || true
    } >> "$OUT/screenproxy-tunnel-errors.txt"
  fi
  : > "$TUNNEL_STDERR"
  echo "${n:-0}"
}

tunnel_error() {   # $1 stderr file of tunnel_load -> its first line, fit for a CSV field
  head -1 "$1" 2>/dev/null | sed "s/^tunnel_load: //; s/,/;/g; s/\"/'/g" | cut -c1-200
}

tunnel_check() {   # $1 label (before/after): a verified transfer of every mode through every
                   # tunnel target
  local t m err
  for t in $TUNNEL_TARGETS; do
    for m in $TUNNEL_MODES; do
      if "${PIN_CLIENT[@]}" "$TUNNEL_LOAD_BIN" bulk --connect "127.0.0.1:${TUNNEL_PORT[$t]}" --mode "$m" \
           --bytes 64M --verify --timeout 30 > /dev/null 2> "$SCRATCH/tunnel-check.err"; then
        echo "$1: ok   $t tunnel-$m: 64 MiB per direction, bytes verified" >> "$OUT/checks.txt"
      else
        err=$(tunnel_error "$SCRATCH/tunnel-check.err")
        echo "$1: FAIL $t tunnel-$m: ${err:-tunnel_load failed}" >> "$OUT/checks.txt"
        CHECK_FAIL=1
      fi
    done
  done
}

measure_tunnel() {   # $1 round, $2 target, $3 mode: one bulk transfer of TUNNEL_BYTES
  local r=$1 t=$2 m=$3 c0=0 c1=0 b0 b1 other line err="" logl hz proc=${TUNNEL_PROC[$2]:-}
  local -a st0 st1 names=(tunnel-backend)
  [ -n "$proc" ] && names+=("$proc")
  drain "${names[@]}"
  [ -n "$proc" ] && c0=$(cpu_ticks "$proc")
  b0=$(cpu_ticks tunnel-backend); st0=($(stat_ticks))
  "${PIN_CLIENT[@]}" "$TUNNEL_LOAD_BIN" bulk --connect "127.0.0.1:${TUNNEL_PORT[$t]}" --mode "$m" \
    --bytes "$TUNNEL_BYTES" --timeout 60 > "$SCRATCH/tunnel.out" 2> "$SCRATCH/tunnel.err" || true
  st1=($(stat_ticks)); b1=$(cpu_ticks tunnel-backend)
  [ -n "$proc" ] && c1=$(cpu_ticks "$proc")
  { echo "=== round=$r target=$t mode=$m $(date +%H:%M:%S)"
    cat "$SCRATCH/tunnel.out" "$SCRATCH/tunnel.err"; } >> "$OUT/tunnel.log"
  logl=""
  if [ "$t" = screenproxy ]; then
    drain "${names[@]}"   # and the proxy's log lines of the transfer reach the file meanwhile
    logl=$(tunnel_log_take "round $r $m")
  fi
  line=$(grep '^TUNNELRESULT' "$SCRATCH/tunnel.out" || true)
  if [ -z "$line" ]; then
    err=$(tunnel_error "$SCRATCH/tunnel.err")
    log "  $(printf '%-11s tunnel-%-4s failed: %s' "$t" "$m" "${err:-no result}")"
    echo "$r,$t,$m,,,,,,,,,$logl,${err:-no result}" >> "$OUT/tunnel.csv"
    return
  fi
  # TUNNELRESULT mode=.. bytes=.. seconds=.. mbps=.. handshake_ms=.. verified=..
  #              client_user_s=.. client_sys_s=..
  local T_mode T_bytes T_seconds T_mbps T_handshake_ms T_verified T_client_user_s T_client_sys_s
  eval "$(echo "$line" | cut -d' ' -f2- | tr ' ' '\n' | grep -E '^[a-z0-9_]+=[0-9a-z.]+$' |
          sed 's/^/T_/')"
  hz=$(getconf CLK_TCK)
  # CPU used meanwhile by processes outside the benchmark, in % of all cores (see measure).
  other=$(awk -v busy=$((st1[0] - st0[0])) -v tot=$((st1[1] - st0[1])) \
              -v ours=$(( (c1 - c0) + (b1 - b0) )) -v client="$T_client_user_s $T_client_sys_s" \
              -v hz="$hz" \
    'BEGIN { split(client, c, " "); o = busy - ours - (c[1] + c[2]) * hz; if (o < 0) o = 0
             printf "%.0f", (tot > 0 ? 100 * o / tot : 0) }')
  echo "$r,$t,$m,$T_bytes,$T_seconds,$T_mbps,$T_handshake_ms,$((c1 - c0)),$((b1 - b0)),$(awk -v u="$T_client_user_s" -v s="$T_client_sys_s" 'BEGIN { printf "%.3f", u + s }'),$other,$logl," \
    >> "$OUT/tunnel.csv"
  log "  $(printf '%-11s tunnel-%-4s %8.0f MB/s  %6.2f s  other-cpu %s%%' \
    "$t" "$m" "$T_mbps" "$T_seconds" "$other")"
}

measure_idle() {   # $1 round: TUNNEL_IDLE_CONNS quiet tunnels through the tunnels' screenproxy
  local r=$1 line err="" logl
  drain screenproxy-tunnel tunnel-backend
  "${PIN_CLIENT[@]}" "$TUNNEL_LOAD_BIN" idle --connect "127.0.0.1:${TUNNEL_PORT[screenproxy]}" \
    --pid "${PID[screenproxy-tunnel]}" --conns "$TUNNEL_IDLE_CONNS" --settle "$TUNNEL_SETTLE" \
    --timeout 30 > "$SCRATCH/tunnel.out" 2> "$SCRATCH/tunnel.err" || true
  { echo "=== round=$r idle $(date +%H:%M:%S)"
    cat "$SCRATCH/tunnel.out" "$SCRATCH/tunnel.err"; } >> "$OUT/tunnel.log"
  drain screenproxy-tunnel tunnel-backend
  logl=$(tunnel_log_take "round $r idle")
  err=$(tunnel_error "$SCRATCH/tunnel.err")
  line=$(grep '^TUNNELRESULT' "$SCRATCH/tunnel.out" || true)
  if [ -z "$line" ]; then
    log "  screenproxy idle tunnels failed: ${err:-no result}"
    echo "$r,$TUNNEL_IDLE_CONNS,,,,,,,,,,,,$logl,${err:-no result}" >> "$OUT/tunnel-idle.csv"
    return
  fi
  # TUNNELRESULT mode=idle conns=.. alive=.. open_seconds=.. rss_before_kb=.. rss_open_kb=..
  #   rss_closed_kb=.. kib_per_tunnel=.. fds_before=.. fds_open=.. fds_closed=..
  #   threads_before=.. threads_open=..
  local I_mode I_conns I_alive I_open_seconds I_rss_before_kb I_rss_open_kb I_rss_closed_kb
  local I_kib_per_tunnel I_fds_before I_fds_open I_fds_closed I_threads_before I_threads_open
  eval "$(echo "$line" | cut -d' ' -f2- | tr ' ' '\n' | grep -E '^[a-z0-9_]+=-?[0-9a-z.]+$' |
          sed 's/^/I_/')"
  echo "$r,$I_conns,$I_alive,$I_open_seconds,$I_rss_before_kb,$I_rss_open_kb,$I_rss_closed_kb,$I_kib_per_tunnel,$I_fds_before,$I_fds_open,$I_fds_closed,$I_threads_before,$I_threads_open,$logl,$err" \
    >> "$OUT/tunnel-idle.csv"
  log "  $(printf 'screenproxy %d idle tunnels: %.2f KiB each (RSS %d -> %d kB), %d alive' \
    "$I_conns" "$I_kib_per_tunnel" "$I_rss_before_kb" "$I_rss_open_kb" "$I_alive")"
}

tunnel_round() {   # $1 round: every mode on every tunnel target (order rotating), then idle
  local r=$1 m i t
  local -a tt
  read -r -a tt <<< "$TUNNEL_TARGETS"
  for m in $TUNNEL_MODES; do
    for i in $(seq 0 $((${#tt[@]} - 1))); do
      measure_tunnel "$r" "${tt[$(( (i + r - 1) % ${#tt[@]} ))]}" "$m"
    done
  done
  if [[ " $TUNNEL_TARGETS " == *" screenproxy "* ]] && [ "$TUNNEL_IDLE_CONNS" -gt 0 ]; then
    measure_idle "$r"
  fi
}

# ------------------------------------------------------------------ main
PORTS_USED=()
# Every port of a backend that starts (it listens on all of them), and those of the targets.
for t in $PLAIN_TARGETS; do [ "$PLAIN_BACKEND" = 1 ] && PORTS_USED+=("${BACKEND_PORT[$t]}"); done
for t in $TLS_TARGETS; do [ "$TLS_BACKEND" = 1 ] && PORTS_USED+=("${BACKEND_PORT[$t]}"); done
for t in $ACTIVE_TARGETS; do [ "$t" = direct ] || PORTS_USED+=("${PORT[$t]}"); done
[ "$TUNNEL" = 1 ] && PORTS_USED+=("${TUNNEL_PORT[@]}")
for p in "${PORTS_USED[@]}"; do
  if [ -n "$(ss -Hltn "sport = :$p" 2>/dev/null)" ]; then
    echo "run.sh: port $p is already in use; stop what listens there or set PORT_BASE" >&2
    exit 1
  fi
done

if [ "$TUNNEL" = 1 ]; then
  # Every idle tunnel holds two descriptors in the proxy; the client and the tunnel backend
  # inherit the limit too.
  NOFILE=$((2 * TUNNEL_IDLE_CONNS + 1024))
  SOFT=$(ulimit -Sn)
  if [ "$SOFT" != unlimited ] && [ "$SOFT" -lt "$NOFILE" ]; then
    ulimit -Sn "$NOFILE" 2>/dev/null || {
      echo "run.sh: $TUNNEL_IDLE_CONNS idle tunnels need ulimit -n $NOFILE (hard limit" \
           "$(ulimit -Hn)); lower TUNNEL_IDLE_CONNS" >&2
      exit 1
    }
  fi
fi

rm -rf "${SCRATCH:?}/backend" "$SCRATCH/backend-tls" "$SCRATCH/screenproxy" "$SCRATCH/nginx" \
       "$SCRATCH/nginx-ka1" "$SCRATCH/screenproxy-h1" "$SCRATCH/screenproxy-h2" \
       "$SCRATCH/nginx-tls" "$SCRATCH/nginx-tls-ka1" "$SCRATCH/conf" "$SCRATCH/tls" \
       "$SCRATCH/openssl.log" \
       "$SCRATCH/requests" "$SCRATCH/tunnel-backend" "$SCRATCH/screenproxy-tunnel" \
       "$SCRATCH/tunnel-relay"
mkdir -p "$SCRATCH/conf" "$SCRATCH/screenproxy" "$SCRATCH/screenproxy-h1" "$SCRATCH/screenproxy-h2" \
         "$SCRATCH/screenproxy-tunnel" "$OUT"
chmod 755 "$SCRATCH"   # nginx workers run as an unprivileged user when started by root
render_conf "$HERE/nginx-backend.conf" "$SCRATCH/conf/nginx-backend.conf"
for t in nginx nginx-ka1 nginx-tls nginx-tls-ka1; do
  render_conf "$HERE/${NGINX_TEMPLATE[$t]}" "$SCRATCH/conf/$t.conf" "$t"
done
if [ "$TLS_BACKEND" = 1 ]; then
  make_tls_material
  render_conf "$HERE/nginx-backend-tls.conf" "$SCRATCH/conf/backend-tls.conf"
fi
: > "$OUT/checks.txt"
dump_requests

NMEAS=0
for w in $HTTP_WORKLOADS; do
  for t in $ACTIVE_TARGETS; do runs_workload "$t" "$w" && NMEAS=$((NMEAS + 1)); done
done

where_is() {   # $1 path -> "path (on DEVICE, FSTYPE, mounted on MOUNT)"
  local dir=$1
  [ -d "$dir" ] || dir=$(dirname "$1")
  df -P "$dir" 2>/dev/null | awk -v p="$1" -v fs="$(stat -f -c %T "$dir" 2>/dev/null)" \
    'NR == 2 { printf "%s (on %s, %s, mounted on %s)", p, $1, fs, $6 }'
}
{
  echo "date: $(date -Is)"
  if [ -n "${BENCH_CPUS_PROXY:-}" ]; then
    echo "layout: separate cores (the tunnel client on ${BENCH_CPUS_CLIENT:-any}, the backend on ${BENCH_CPUS_BACKEND:-any}, the proxy and the relay on $BENCH_CPUS_PROXY)"
  else
    echo "layout: two cores (everything shares the same CPUs)"
  fi
  echo "cpus: ${BENCH_ON_CPUS:-all} ($(nproc) of $(getconf _NPROCESSORS_ONLN) online)"
  echo "machine: nproc=$(nproc) cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- |
        sed 's/^ //') mem=$(awk '/MemTotal/{print $2" kB"}' /proc/meminfo) kernel=$(uname -r)"
  [ -n "$ACTIVE_TARGETS" ] &&
    echo "nginx: $(nginx -v 2>&1 | sed 's/.*: //'); wrk: $(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2)"
  if [[ " $TARGETS " == *" screenproxy"* ]]; then
    echo "screenproxy: $SCREENPROXY_BIN (commit $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$REPO" diff --quiet HEAD 2>/dev/null || echo ', uncommitted changes'), built $(date -r "$SCREENPROXY_BIN" +%FT%T))"
    if [ "$SCREENPROXY_STDERR" = /dev/null ]; then
      echo "screenproxy stderr: /dev/null"
    else
      [[ " $ACTIVE_TARGETS " == *" screenproxy "* ]] &&
        echo "screenproxy stderr: $(where_is "$SCREENPROXY_STDERR"), truncated after each measurement"
      for t in screenproxy-h1 screenproxy-h2; do
        [[ " $ACTIVE_TARGETS " == *" $t "* ]] &&
          echo "$t stderr: $(where_is "${SP_STDERR[$t]}"), truncated after each measurement"
      done
      [ "$TUNNEL" = 1 ] &&
        echo "screenproxy stderr (tunnels): $(where_is "$TUNNEL_STDERR"), truncated after each measurement"
    fi
  fi
  echo "scratch (nginx temp files, logs): $(where_is "$SCRATCH")"
  if [ "$TLS_BACKEND" = 1 ]; then
    echo "https backend: nginx, 1 worker, ports $(for t in $TLS_TARGETS; do printf '%s=:%s ' "$t" "${BACKEND_PORT[$t]}"; done | sed 's/ $//') (h2 offered on :${BACKEND_PORT[screenproxy-h2]} only); certificate RSA 2048 for localhost and 127.0.0.1 from a CA made at start by $(openssl version | cut -d' ' -f1-2) in $TLS_DIR"
  fi
  if [ -n "$HTTP_WORKLOADS" ]; then
    echo "settings: rounds=$ROUNDS duration=${DURATION}s warmup=${WARMUP}s wrk -t$THREADS -c$CONNS --timeout $TIMEOUT (keep-alive)"
  else
    echo "settings: rounds=$ROUNDS"
  fi
  echo "screenproxy event loops: ${SCREENPROXY_LOOPS:-default (one per core: $(nproc))}"
  [ -n "$ACTIVE_TARGETS" ] &&
    echo "targets: $ACTIVE_TARGETS ($(for t in $ACTIVE_TARGETS; do printf '%s=:%s ' "$t" "${PORT[$t]}"; done| sed 's/ $//'))"
  echo "workloads: $WORKLOADS"
  if [ "$TUNNEL" = 1 ]; then
    echo "tunnel: $TUNNEL_LOAD_BIN, $TUNNEL_BYTES per direction, modes $TUNNEL_MODES; idle: $TUNNEL_IDLE_CONNS tunnels, ${TUNNEL_SETTLE}s settle; ulimit -n $(ulimit -Sn)"
    echo "tunnel targets: $TUNNEL_TARGETS ($(for t in $TUNNEL_TARGETS; do printf '%s=:%s ' "$t" "${TUNNEL_PORT[$t]}"; done | sed 's/ $//'); screenproxy here is a second process in front of the tunnel_load backend, relay is tunnel_load relay)"
  fi
} > "$OUT/env.txt"
cat "$OUT/env.txt" >&2
NTUN=0
if [ "$TUNNEL" = 1 ]; then
  NTUN=$(( $(wc -w <<< "$TUNNEL_TARGETS") * $(wc -w <<< "$TUNNEL_MODES") ))
fi
log "about $(( ROUNDS * NMEAS * (WARMUP + DURATION + 2) + ROUNDS * NTUN * 3 )) s of measuring ($ROUNDS rounds x $NMEAS wrk runs and $NTUN tunnel transfers)"

log "starting the backends and the proxies"
if [ "$PLAIN_BACKEND" = 1 ]; then
  start_process backend
  wait_ready backend "${BACKEND_PORT[direct]}"
fi
if [ "$TLS_BACKEND" = 1 ]; then
  start_process backend-tls
  wait_ready backend-tls "$(backend_url screenproxy-h1)"
fi
for t in $ACTIVE_TARGETS; do
  [ "$t" = direct ] && continue
  start_process "$t"
  wait_ready "$t" "${PORT[$t]}"
  if [[ "$t" == screenproxy* ]] && [ -f "${SP_STDERR[$t]}" ]; then
    SP_LOG_FILE[$t]=1
  fi
done
if [ "$TUNNEL" = 1 ]; then
  start_process tunnel-backend
  wait_ready tunnel-backend "${TUNNEL_PORT[direct]}"
  if [[ " $TUNNEL_TARGETS " == *" relay "* ]]; then
    start_process tunnel-relay
    wait_ready tunnel-relay "${TUNNEL_PORT[relay]}"
  fi
  if [[ " $TUNNEL_TARGETS " == *" screenproxy "* ]]; then
    start_process screenproxy-tunnel
    wait_ready screenproxy-tunnel "${TUNNEL_PORT[screenproxy]}"
    [ -f "$TUNNEL_STDERR" ] && TUNNEL_LOG_FILE=1
  fi
fi

check_all before
[ "$TUNNEL" = 1 ] && tunnel_check before
cat "$OUT/checks.txt" >&2
[ "$CHECK_FAIL" = 1 ] && log "WARNING: some checks failed (see above); measuring anyway"
for t in "${!SP_LOG_FILE[@]}"; do
  cp "${SP_STDERR[$t]}" "$OUT/$t-stderr-start.txt"
  : > "${SP_STDERR[$t]}"
done
if [ "$TUNNEL_LOG_FILE" = 1 ]; then
  cp "$TUNNEL_STDERR" "$OUT/screenproxy-tunnel-stderr-start.txt"
  : > "$TUNNEL_STDERR"
fi

echo "round,target,workload,requests,duration_s,rps,p50_ms,p90_ms,p99_ms,max_ms,non2xx,sock_errors,proxy_cpu_ticks,backend_cpu_ticks,wrk_cpu_ticks,other_cpu_pct,proxy_rss_kb,log_bytes,log_error_lines,log_canceled_lines,time_wait,conns" \
  > "$OUT/raw.csv"
echo "round,target,mode,bytes,seconds,mbps,handshake_ms,proxy_cpu_ticks,backend_cpu_ticks,client_cpu_s,other_cpu_pct,log_unexpected_lines,error" \
  > "$OUT/tunnel.csv"
echo "round,conns,alive,open_seconds,rss_before_kb,rss_open_kb,rss_closed_kb,kib_per_tunnel,fds_before,fds_open,fds_closed,threads_before,threads_open,log_unexpected_lines,error" \
  > "$OUT/tunnel-idle.csv"
if [ -n "$ACTIVE_TARGETS" ]; then
  echo "round,target,vmrss_kb,max_vmhwm_kb,sum_vmhwm_kb,processes,threads,fds" > "$OUT/rounds.csv"
  rounds_row 0
fi
T0=$(date +%s)
for r in $(seq 1 "$ROUNDS"); do
  log "round $r/$ROUNDS ($(uptime | sed 's/.*load average/load average/'))"
  for w in $HTTP_WORKLOADS; do
    TARGET_ARR=()   # the targets that serve this workload, in TARGETS order
    for t in $ACTIVE_TARGETS; do runs_workload "$t" "$w" && TARGET_ARR+=("$t"); done
    NT=${#TARGET_ARR[@]}
    for i in $(seq 0 $((NT - 1))); do
      t=${TARGET_ARR[$(( (i + r - 1) % NT ))]}   # the order rotates every round
      measure "$r" "$t" "$w"
    done
  done
  [ -n "$ACTIVE_TARGETS" ] && rounds_row "$r"
  [ "$TUNNEL" = 1 ] && tunnel_round "$r"
done
log "measuring took $(( $(date +%s) - T0 )) s"

check_all after
[ "$TUNNEL" = 1 ] && tunnel_check after
grep '^after' "$OUT/checks.txt" >&2
for t in "${!SP_LOG_FILE[@]}"; do cp "${SP_STDERR[$t]}" "$OUT/$t-stderr-end.txt"; done
[ "$TUNNEL_LOG_FILE" = 1 ] && cp "$TUNNEL_STDERR" "$OUT/screenproxy-tunnel-stderr-end.txt"
stop_all   # the backend writes out its access logs when it stops
for t in $ACTIVE_TARGETS backend backend-tls; do
  [ "$t" = direct ] && continue
  [ -s "$SCRATCH/$t/error.log" ] && cp "$SCRATCH/$t/error.log" "$OUT/$t-error.log"
done

python3 "$HERE/summarize.py" --backend-logs "$SCRATCH/backend" \
  --backend-logs "$SCRATCH/backend-tls" "$OUT" > "$OUT/summary.md"
cat "$OUT/summary.md"
log "results in $OUT"
