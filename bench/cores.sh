#!/usr/bin/env bash
# Whole-proxy load benchmark on separate cores (the layout of a machine with 10 cores or more;
# bench/run.sh hands over to this script there). Every side runs pinned to cores of its own:
#
#   load generator   wrk -t3 (h2load -t3 for the constant-rate run) on 3 cores
#   backend          nginx, 3 workers, on 3 other cores
#   proxy            screenproxy with SCREENPROXY_LOOPS=N, or a peer with N workers/threads,
#                    on N more cores, for each N of BENCH_N
#
# Systems (each in front of a backend port of its own, whose access log counts what it sent):
#   direct       the load generator talks to the backend itself (the ceiling; measured first)
#   screenproxy  screenproxy -port P -backend http://127.0.0.1:B
#   nginx        nginx proxy_pass, N workers, upstream keepalive 64 per worker
#   nginx-ka1    the same with upstream keepalive 1 per worker
#   haproxy      HAProxy, nbthread N, http-reuse always
# and in front of the https backend (the same nginx, its TLS ports; wrk speaks plain HTTP):
#   screenproxy-h1  screenproxy -backend https://127.0.0.1:B1 (a port offering HTTP/1.1 alone)
#   screenproxy-h2  screenproxy -backend https://127.0.0.1:B2 (a port that also offers h2)
#   nginx-tls       nginx proxy_pass https:// to the HTTP/1.1 port, keepalive 64 per worker
#   haproxy-h2      HAProxy to the h2 port, alpn h2
#
# Workloads (arguments or BENCH_WORKLOADS; requests from bench/workload.lua):
#   get blocked json multipart   fast backend, at each of BENCH_CLIENTS (50 400) clients
#   slow         GET against a backend port that answers after 5 ms (echo_sleep), at each of
#                BENCH_SLOW_CLIENTS (100 1000) clients
#   rate         GET at a constant BENCH_RATE (20000) requests/s from BENCH_RATE_CLIENTS (100)
#                clients (h2load --h1 --rps), p50 / p99 / p99.9 from h2load's per-request log
#   https-get https-json         through the https systems, BENCH_HTTPS_CLIENTS (50) clients
#   tunnel       bench/run.sh's tunnel workload with its client, backend and proxy pinned the
#                same way (the proxy on the largest N)
#
# Environment (all optional):
#   BENCH_ROUNDS=3  BENCH_SECONDS=5  BENCH_WARMUP=1  BENCH_N="1 2 4"
#   BENCH_WORKLOADS="get blocked json multipart slow rate https-get https-json tunnel"
#   BENCH_SYSTEMS="screenproxy nginx nginx-ka1 haproxy screenproxy-h1 screenproxy-h2 nginx-tls haproxy-h2"
#   BENCH_DIRECT=1  0 leaves out the direct runs
#   BENCH_CLIENTS="50 400"  BENCH_SLOW_CLIENTS="100 1000"  BENCH_HTTPS_CLIENTS=50
#   BENCH_RATE=20000  BENCH_RATE_CLIENTS=100
#   BENCH_CORES=    the cores to use (taskset list; default: those this script may run on);
#                   the first 3 carry the load generator, the next 3 the backend, the next
#                   max(BENCH_N) the proxy
#   BENCH_TIMEOUT=10s   wrk --timeout (a slower answer counts as a socket error)
#   SCREENPROXY_BIN=<repo>/build/release/screenproxy   TUNNEL_LOAD_BIN=<repo>/build/release/tunnel_load
#   SCREENPROXY_STDERR=file   /dev/null drops screenproxy's diagnostic log (default: a file per
#                   instance under SCRATCH, emptied after every measurement)
#   PORT_BASE=30100 backend ports PORT_BASE..+13, proxies +20..+31, the tunnel workload
#                   +43, +52, +53 (bench/run.sh's PORT_BASE + 3, + 12, + 13)
#   SCRATCH=/tmp/screenproxy-bench-cores   OUT=<repo>/bench/out/<timestamp>
#
# Every process the script starts is ended by its PID when it exits (also on Ctrl-C).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)

case "${1:-}" in
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  -*) echo "cores.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  *) BENCH_WORKLOADS="$*" ;;
esac

ROUNDS=${BENCH_ROUNDS:-3}
SECONDS_RUN=${BENCH_SECONDS:-5}
WARMUP=${BENCH_WARMUP:-1}
NLIST=${BENCH_N:-1 2 4}
WORKLOADS=${BENCH_WORKLOADS:-get blocked json multipart slow rate https-get https-json tunnel}
SYSTEMS=${BENCH_SYSTEMS:-screenproxy nginx nginx-ka1 haproxy screenproxy-h1 screenproxy-h2 nginx-tls haproxy-h2}
DIRECT=${BENCH_DIRECT:-1}
CLIENTS=${BENCH_CLIENTS:-50 400}
SLOW_CLIENTS=${BENCH_SLOW_CLIENTS:-100 1000}
HTTPS_CLIENTS=${BENCH_HTTPS_CLIENTS:-50}
RATE=${BENCH_RATE:-20000}
RATE_CLIENTS=${BENCH_RATE_CLIENTS:-100}
TIMEOUT=${BENCH_TIMEOUT:-10s}
SCREENPROXY_BIN=${SCREENPROXY_BIN:-$REPO/build/release/screenproxy}
TUNNEL_LOAD_BIN=${TUNNEL_LOAD_BIN:-$REPO/build/release/tunnel_load}
SCRATCH=${SCRATCH:-/tmp/screenproxy-bench-cores}
PORT_BASE=${PORT_BASE:-30100}
OUT=${OUT:-$REPO/bench/out/$(date +%Y%m%d-%H%M%S)}
LUA=$HERE/workload.lua
TLS_DIR=$SCRATCH/tls
HZ=$(getconf CLK_TCK)

log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { echo "cores.sh: $*" >&2; exit 1; }

for v in "$ROUNDS" "$SECONDS_RUN" "$WARMUP" "$RATE" "$RATE_CLIENTS" $NLIST $CLIENTS $SLOW_CLIENTS $HTTPS_CLIENTS; do
  [[ "$v" =~ ^[0-9]+$ ]] && [ "$v" -gt 0 ] || die "not a positive count: $v"
done
[ "$RATE" -ge "$RATE_CLIENTS" ] || die "BENCH_RATE must be at least BENCH_RATE_CLIENTS"

# ------------------------------------------------------------------ cores
CORES_ALL=()   # the cores this script may use, in order
if [ -n "${BENCH_CORES:-}" ]; then
  read -r -a CORES_ALL <<< "$(python3 -c 'import sys
out = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    out += range(int(a), int(b or a) + 1)
print(" ".join(map(str, out)))' "$BENCH_CORES")"
else
  read -r -a CORES_ALL <<< "$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')"
fi
NMAX=0
for n in $NLIST; do [ "$n" -gt "$NMAX" ] && NMAX=$n; done
[ "${#CORES_ALL[@]}" -ge $((6 + NMAX)) ] ||
  die "${#CORES_ALL[@]} cores; the layout needs 6 + max(BENCH_N) = $((6 + NMAX))"
join() { local IFS=,; echo "$*"; }
CORES_LOAD=$(join "${CORES_ALL[@]:0:3}")
CORES_BACKEND=$(join "${CORES_ALL[@]:3:3}")
proxy_cores() { join "${CORES_ALL[@]:6:$1}"; }   # $1 N -> the proxy's first N cores
# Every core not given to a side: the CPU used there is other work on the machine.
CORES_OTHER=$(python3 -c 'import os, sys
used = set(map(int, sys.argv[1].split(",")))
print(",".join(str(c) for c in range(os.cpu_count()) if c not in used))' "$(join "${CORES_ALL[@]:0:$((6 + NMAX))}")")

# ------------------------------------------------------------------ what runs
PLAIN_SYSTEMS="screenproxy nginx nginx-ka1 haproxy"
TLS_SYSTEMS="screenproxy-h1 screenproxy-h2 nginx-tls haproxy-h2"
for s in $SYSTEMS; do
  [[ " $PLAIN_SYSTEMS $TLS_SYSTEMS " == *" $s "* ]] || die "unknown system $s"
done
CELLS=()   # workload:clients, in run order
TUNNEL=0
for w in $WORKLOADS; do
  case "$w" in
    get|blocked|json|multipart|form) for c in $CLIENTS; do CELLS+=("$w:$c"); done ;;
    slow) for c in $SLOW_CLIENTS; do CELLS+=("slow:$c"); done ;;
    rate) CELLS+=("rate:$RATE_CLIENTS") ;;
    https-get|https-json) for c in $HTTPS_CLIENTS; do CELLS+=("$w:$c"); done ;;
    tunnel) TUNNEL=1 ;;
    *) die "unknown workload $w" ;;
  esac
done

systems_of() {   # $1 workload -> the systems of SYSTEMS it runs on
  local s out=""
  for s in $SYSTEMS; do
    case "$1" in
      https-*) [[ " $TLS_SYSTEMS " == *" $s "* ]] && out="$out $s" ;;
      *) [[ " $PLAIN_SYSTEMS " == *" $s "* ]] && out="$out $s" ;;
    esac
  done
  echo "$out"
}

# An instance is a running server; the slow workload has instances of its own in front of the
# 5 ms port (screenproxy and haproxy take one backend each). inst_of maps workload and system.
inst_of() { if [ "$1" = slow ]; then echo "slow-$2"; else echo "$2"; fi; }

INSTANCES=""   # the proxy instances the chosen cells need
for cell in "${CELLS[@]}"; do
  w=${cell%%:*}
  for s in $(systems_of "$w"); do
    i=$(inst_of "$w" "$s")
    [[ " $INSTANCES " == *" $i "* ]] || INSTANCES="$INSTANCES $i"
  done
done

# Backend ports: one per instance (and direct), each with its own access log.
declare -A BPORT=( [direct]=$PORT_BASE [screenproxy]=$((PORT_BASE + 1)) [nginx]=$((PORT_BASE + 2))
  [nginx-ka1]=$((PORT_BASE + 3)) [haproxy]=$((PORT_BASE + 4))
  [slow-direct]=$((PORT_BASE + 5)) [slow-screenproxy]=$((PORT_BASE + 6))
  [slow-nginx]=$((PORT_BASE + 7)) [slow-nginx-ka1]=$((PORT_BASE + 8)) [slow-haproxy]=$((PORT_BASE + 9))
  [screenproxy-h1]=$((PORT_BASE + 10)) [nginx-tls]=$((PORT_BASE + 11))
  [screenproxy-h2]=$((PORT_BASE + 12)) [haproxy-h2]=$((PORT_BASE + 13)) )
declare -A PORT=( [direct]=$PORT_BASE [slow-direct]=$((PORT_BASE + 5)) )
k=20
for i in screenproxy nginx nginx-ka1 haproxy slow-screenproxy slow-nginx slow-nginx-ka1 slow-haproxy \
         screenproxy-h1 screenproxy-h2 nginx-tls haproxy-h2; do
  PORT[$i]=$((PORT_BASE + k)); k=$((k + 1))
done
SLOW_PORTS="${BPORT[slow-direct]} ${BPORT[slow-screenproxy]} ${BPORT[slow-nginx]} ${BPORT[slow-nginx-ka1]} ${BPORT[slow-haproxy]}"
H2_PORTS="${BPORT[screenproxy-h2]} ${BPORT[haproxy-h2]}"
TLS_PORTS="${BPORT[screenproxy-h1]} ${BPORT[nginx-tls]} $H2_PORTS"

NEED_TLS=0
[[ " $INSTANCES " == *"-h1 "* || " $INSTANCES " == *"-h2 "* || " $INSTANCES " == *" nginx-tls "* ]] && NEED_TLS=1
TOOLS="nginx wrk curl python3 ss taskset"
[[ " $INSTANCES " == *haproxy* ]] && TOOLS="$TOOLS haproxy"
[[ " ${CELLS[*]} " == *" rate:"* ]] && TOOLS="$TOOLS h2load"
[ "$NEED_TLS" = 1 ] && TOOLS="$TOOLS openssl"
for t in $TOOLS; do command -v "$t" >/dev/null || die "missing $t (bash scripts/install-deps.sh installs it)"; done
ECHO_MODULE=/usr/lib/nginx/modules/ngx_http_echo_module.so
if [[ " ${CELLS[*]} " == *" slow:"* ]] && ! [ -f "$ECHO_MODULE" ]; then
  die "the slow workload needs $ECHO_MODULE (libnginx-mod-http-echo; scripts/install-deps.sh)"
fi
if [[ " $INSTANCES " == *screenproxy* ]] && ! [ -x "$SCREENPROXY_BIN" ]; then
  die "no screenproxy binary at $SCREENPROXY_BIN (make build, or set SCREENPROXY_BIN)"
fi
for p in "${BPORT[@]}" "${PORT[@]}"; do
  [ -z "$(ss -Hltn "sport = :$p" 2>/dev/null)" ] || die "port $p is already in use; set PORT_BASE"
done

# ------------------------------------------------------------------ processes
declare -A PID=()
STARTED=""   # instance names in start order
start_bg() {   # $1 name, $2 cores, then the command: started in the background, pinned
  local name=$1 cores=$2
  shift 2
  taskset -c "$cores" "$@" &
  PID[$name]=$!
  STARTED="$name $STARTED"
}

stop_one() {   # $1 name: TERM (QUIT for the backend, which then writes out its logs), KILL after 5 s
  local name=$1 sig=TERM i p=${PID[$1]:-}
  [ -n "$p" ] || return 0
  [ "$name" = backend ] && sig=QUIT
  kill -"$sig" "$p" 2>/dev/null || true
  for i in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$p" 2>/dev/null; then
    log "$name ($p) still running after 5 s, sending KILL"
    kill -KILL "$p" 2>/dev/null || true
  fi
  wait "$p" 2>/dev/null || true
  unset "PID[$name]"
}

STOPPED=0
stop_all() {
  [ "$STOPPED" = 1 ] && return 0
  STOPPED=1
  local n
  for n in $STARTED; do stop_one "$n"; done   # the newest first: proxies before the backend
  [ -n "${LOAD_PID:-}" ] && { kill "$LOAD_PID" 2>/dev/null || true; wait "$LOAD_PID" 2>/dev/null || true; }
  return 0
}
trap stop_all EXIT
trap 'log "interrupted"; exit 130' INT TERM

pids_of() {   # main pid and its children (nginx workers)
  local p=${PID[$1]:-}
  [ -n "$p" ] || return 0
  echo "$p"
  cat /proc/"$p"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -v '^$' || true
}

cpu_ticks() {   # utime+stime in clock ticks, over all processes and threads of $@
  local files=() p n
  for n in "$@"; do for p in $(pids_of "$n"); do files+=("/proc/$p/stat"); done; done
  [ ${#files[@]} -gt 0 ] || { echo 0; return; }
  awk '{ sub(/^.*\) /, ""); t += $12 + $13 } END { print t + 0 }' "${files[@]}" 2>/dev/null || echo 0
}

drain() {   # $@ names: wait (at most 30 s) until they stop using CPU
  local a b i
  b=$(cpu_ticks "$@")
  for i in $(seq 1 150); do
    sleep 0.2
    a=$b; b=$(cpu_ticks "$@")
    [ $((b - a)) -le 2 ] && return 0
  done
  log "  $1 still busy after 30 s of draining"
}

busy_ticks() {   # $1 /proc/stat before, $2 after, $3 cores -> "busy-ticks ticks-per-core"
  awk -v cores="$3" 'BEGIN { n = split(cores, c, ","); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1 }
    FNR == 1 { f++ }
    ($1 in want) { b = $2 + $3 + $4 + $7 + $8 + $9; t = b + $5 + $6
                   if (f == 1) { b0 += b; t0 += t } else { b1 += b; t1 += t } }
    END { printf "%d %.1f\n", b1 - b0, (t1 - t0) / n }' "$1" "$2"
}

children_ticks() {   # CPU ticks of this shell's waited-for children from a `times` dump
  awk -v hz="$HZ" 'NR == 2 { t = 0
    for (i = 1; i <= 2; i++) { split($i, a, "m"); sub(/s$/, "", a[2]); t += a[1] * 60 + a[2] }
    printf "%d\n", t * hz + 0.5 }' "$1"
}

busy_pct() {   # $1 /proc/stat before, $2 after, $3 cores (a,b,c) -> busy % of those cores
  awk -v cores="$3" 'BEGIN { n = split(cores, c, ","); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1 }
    FNR == 1 { f++ }
    ($1 in want) { b = $2 + $3 + $4 + $7 + $8 + $9; t = b + $5 + $6
                   if (f == 1) { b0 += b; t0 += t } else { b1 += b; t1 += t } }
    END { printf "%.0f", (t1 > t0 ? 100 * (b1 - b0) / (t1 - t0) : 0) }' "$1" "$2"
}

wait_ready() {   # $1 name, $2 URL: waits until it answers (at most 10 s)
  local i
  for i in $(seq 1 100); do
    curl -s -o /dev/null --max-time 1 "$2" && return 0
    kill -0 "${PID[$1]}" 2>/dev/null || die "$1 exited during start-up; see $SCRATCH/$1/"
    sleep 0.1
  done
  die "$1 did not answer at $2 within 10 s"
}

# ------------------------------------------------------------------ configurations
make_tls_material() {   # a CA and the backend's certificate for localhost and 127.0.0.1
  rm -rf "$TLS_DIR"; mkdir -p "$TLS_DIR"; chmod 700 "$TLS_DIR"
  ( cd "$TLS_DIR" && umask 077 &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
      -subj "/CN=screenproxy bench CA" &&
    openssl req -newkey rsa:2048 -nodes -keyout backend.key -out backend.csr -subj /CN=localhost &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > backend.ext &&
    openssl x509 -req -in backend.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
      -out backend.pem -days 2 -extfile backend.ext ) > "$SCRATCH/openssl.log" 2>&1 ||
    die "could not make the benchmark's CA (see $SCRATCH/openssl.log)"
  # nginx workers and haproxy read the CA as an unprivileged user only at start (as root) here
}

# As many descriptors per worker as the hard limit allows (more is refused with an alert).
NGINX_NOFILE=$(ulimit -Hn)
[ "$NGINX_NOFILE" = unlimited ] && NGINX_NOFILE=65536
nginx_common() {   # $1 worker count: the head of an nginx configuration (prefix-relative paths)
  cat <<EOF
daemon off;
master_process on;
worker_processes $1;
worker_rlimit_nofile $NGINX_NOFILE;
pid nginx.pid;
error_log error.log error;
events { worker_connections 32768; }
EOF
}

nginx_http_common() {
  cat <<'EOF'
    server_tokens off;
    default_type text/plain;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    client_max_body_size 64m;
    client_body_temp_path body_tmp;
    proxy_temp_path proxy_tmp;
    fastcgi_temp_path fastcgi_tmp;
    uwsgi_temp_path uwsgi_tmp;
    scgi_temp_path scgi_tmp;
EOF
}

# The backend: 3 workers; every port answers 200 "ok\n" (a body is read and discarded), the slow
# ports after 5 ms. A log line is "$connection $server_protocol $uri"; $connection is the
# accepted-connection counter shared by all workers, so connections numbered above the start
# marker's were opened during the measurement.
write_backend_conf() {
  local name p ssl body
  { echo "load_module $ECHO_MODULE;"
    nginx_common 3
    echo "http {"
    nginx_http_common
    echo "    log_format conn '\$connection \$server_protocol \$uri';"
    [ "$NEED_TLS" = 1 ] && echo "    ssl_certificate $TLS_DIR/backend.pem; ssl_certificate_key $TLS_DIR/backend.key;"
    for name in "${!BPORT[@]}"; do
      p=${BPORT[$name]}
      [ "${SEEN_BPORT[$p]:-}" = 1 ] && continue
      SEEN_BPORT[$p]=1
      ssl=""; body='return 200 "ok\n";'
      [[ " $TLS_PORTS " == *" $p "* ]] && { [ "$NEED_TLS" = 1 ] || continue; ssl=" ssl"; }
      [[ " $H2_PORTS " == *" $p "* ]] && ssl=" ssl http2"
      [[ " $SLOW_PORTS " == *" $p "* ]] && body='echo_sleep 0.005; echo ok;'
      echo "    server { listen 127.0.0.1:$p$ssl backlog=4096;"
      echo "             access_log access-$p.log conn buffer=256k flush=100ms;"
      echo "             location / { $body } }"
    done
    echo "}"
  } > "$SCRATCH/conf/backend.conf"
}
declare -A SEEN_BPORT=()

write_nginx_conf() {   # $1 instance, $2 N, $3 keepalive per worker
  local i=$1 scheme=http tls=""
  if [ "$i" = nginx-tls ]; then
    scheme=https
    tls="proxy_ssl_session_reuse on; proxy_ssl_verify on; proxy_ssl_trusted_certificate $TLS_DIR/ca.pem; proxy_ssl_name localhost; proxy_ssl_server_name on;"
  fi
  { nginx_common "$2"
    echo "http {"
    echo "    access_log off;"
    nginx_http_common
    echo "    upstream be { server 127.0.0.1:${BPORT[$i]}; keepalive $3; keepalive_requests 1000000; keepalive_timeout 300s; }"
    echo "    server { listen 127.0.0.1:${PORT[$i]} backlog=4096;"
    echo "        location / { proxy_pass $scheme://be; proxy_http_version 1.1; proxy_set_header Connection \"\"; $tls } }"
    echo "}"
  } > "$SCRATCH/conf/$i.conf"
}

write_haproxy_conf() {   # $1 instance, $2 N
  local i=$1 server="127.0.0.1:${BPORT[$1]}"
  [ "$i" = haproxy-h2 ] && server="$server ssl verify required ca-file $TLS_DIR/ca.pem verifyhost localhost sni str(localhost) alpn h2"
  cat > "$SCRATCH/conf/$i.cfg" <<EOF
global
    nbthread $2
    maxconn 9000
defaults
    mode http
    option http-keep-alive
    http-reuse always
    timeout connect 5s
    timeout client 60s
    timeout server 60s
    timeout http-keep-alive 300s
    timeout http-request 60s
frontend fe
    bind 127.0.0.1:${PORT[$i]} backlog 4096
    default_backend be
backend be
    server s1 $server
EOF
}

sp_stderr() {   # $1 instance -> where its diagnostic log goes
  if [ -n "${SCREENPROXY_STDERR:-}" ]; then echo "$SCREENPROXY_STDERR"; else echo "$SCRATCH/$1/stderr.log"; fi
}

start_instance() {   # $1 instance, $2 N
  local i=$1 n=$2 dir=$SCRATCH/$1 sys=${1#slow-} cores
  cores=$(proxy_cores "$n")
  rm -rf "$dir"; mkdir -p "$dir/tmp"
  case "$sys" in
    screenproxy|screenproxy-h1|screenproxy-h2)
      local url=http://127.0.0.1:${BPORT[$i]}
      [ "$sys" != screenproxy ] && url=https://127.0.0.1:${BPORT[$i]}
      # Appending (O_APPEND) lets the script empty the log while screenproxy writes to it.
      SCREENPROXY_LOOPS=$n SSL_CERT_FILE="$TLS_DIR/ca.pem" TMPDIR="$dir/tmp" \
        start_bg "$i" "$cores" "$SCREENPROXY_BIN" -port "${PORT[$i]}" -backend "$url" \
        > "$dir/stdout.log" 2>> "$(sp_stderr "$i")" ;;
    nginx|nginx-ka1|nginx-tls)
      local ka=64
      [ "$sys" = nginx-ka1 ] && ka=1
      write_nginx_conf "$i" "$n" "$ka"
      start_bg "$i" "$cores" nginx -p "$dir/" -c "$SCRATCH/conf/$i.conf" -e "$dir/error.log" \
        > "$dir/stdout.log" 2>&1 ;;
    haproxy|haproxy-h2)
      write_haproxy_conf "$i" "$n"
      start_bg "$i" "$cores" haproxy -db -f "$SCRATCH/conf/$i.cfg" > "$dir/stdout.log" 2>&1 ;;
  esac
  wait_ready "$i" "http://127.0.0.1:${PORT[$i]}/"
}

# ------------------------------------------------------------------ requests and checks
request_of() { case "$1" in slow|rate) echo get ;; https-*) echo "${1#https-}" ;; *) echo "$1" ;; esac; }

dump_requests() {   # the exact paths, types and bodies wrk sends, for the curl checks and h2load
  mkdir -p "$SCRATCH/requests"
  local w
  for w in get blocked json multipart form; do
    BENCH_WORKLOAD=$w BENCH_DUMP_DIR="$SCRATCH/requests" \
      wrk -t1 -c1 -d1s -s "$LUA" http://127.0.0.1:9/ > /dev/null 2>&1 || true
    [ -s "$SCRATCH/requests/$w.path" ] || die "could not build the $w request"
  done
}

HEADERS=(-H 'Host: shop.example.com' -H 'User-Agent: Mozilla/5.0 (X11; Linux x86_64) bench/1.0' -H 'Accept: */*')
curl_workload() {   # $1 port, $2 workload -> HTTP status
  local w path type
  w=$(request_of "$2")
  path=$(cat "$SCRATCH/requests/$w.path"); type=$(cat "$SCRATCH/requests/$w.type")
  local args=(-s --max-time 10 -o /dev/null -w '%{http_code}' "${HEADERS[@]}" -H 'Expect:')
  [ -n "$type" ] && args+=(-H "Content-Type: $type" --data-binary @"$SCRATCH/requests/$w.body")
  curl "${args[@]}" "http://127.0.0.1:$1$path" 2>/dev/null || echo 000
}

expected_status() { if [ "$1" = blocked ] && [[ "$2" == *screenproxy* ]]; then echo 403; else echo 200; fi; }

CHECK_FAIL=0
check_instances() {   # $1 label, $2 N: every chosen workload through every instance that serves it
  local cell w s i got exp
  for cell in "${CELLS[@]}"; do
    w=${cell%%:*}
    for s in $(systems_of "$w"); do
      i=$(inst_of "$w" "$s")
      exp=$(expected_status "$w" "$s"); got=$(curl_workload "${PORT[$i]}" "$w")
      if [ "$got" = "$exp" ]; then echo "$1 N=$2: ok   $i $w: $got" >> "$OUT/checks.txt"
      else echo "$1 N=$2: FAIL $i $w: expected $exp, got $got" >> "$OUT/checks.txt"; CHECK_FAIL=1; fi
    done
  done
}

# ------------------------------------------------------------------ measuring
blog() { echo "$SCRATCH/backend/access-${BPORT[$1]}.log"; }

backend_url() {   # $1 instance -> the base URL of its backend port
  local p=${BPORT[$1]}
  if [[ " $TLS_PORTS " == *" $p "* ]]; then echo "https://localhost:$p"; else echo "http://127.0.0.1:$p"; fi
}

mark() {   # $1 instance, $2 label: one request on a fresh connection to the instance's backend port
  local url
  url=$(backend_url "$1")
  curl -s -o /dev/null --max-time 2 --cacert "$TLS_DIR/ca.pem" \
    --resolve "localhost:${BPORT[$1]}:127.0.0.1" "$url/__bench_mark/$2" || true
}

reset_backend_log() {   # $1 instance: lets the buffered lines reach the file, then empties it
  sleep 0.3
  : > "$(blog "$1")"
}

backend_counts() {   # $1 instance -> "requests,opened,used,protocol" from its backend log:
                     # requests between the start marker and now, the connections they used and
                     # how many of those were accepted after the marker's own
  awk '$3 ~ /^\/__bench_mark\/start/ { if (m0 == "" || $1 < m0) m0 = $1; next }
       $3 ~ /^\/__bench_mark\// { next }
       { n++; c[$1] = 1; proto = $2 }
       END { for (k in c) { used++; if (m0 != "" && k + 0 > m0 + 0) opened++ }
             printf "%d,%d,%d,%s", n, opened, used, proto }' "$(blog "$1")"
}

time_wait_list() {   # $1 backend port -> TIME_WAIT sockets to or from it, one "local peer" a line
  ss -Htan state time-wait "( sport = :$1 or dport = :$1 )" 2>/dev/null | awk '{ print $(NF-1), $NF }' | sort
}

declare -A SP_LOG=()   # instance -> 1 when its diagnostic log is a file this script can empty
sp_log_take() {   # $1 instance -> "error_lines,canceled_lines"; empties the log
  local f
  f=$(sp_stderr "$1")
  if [ "${SP_LOG[$1]:-0}" != 1 ]; then echo ","; return; fi
  local errs canc
  canc=$(grep -a -c 'http: proxy error: request canceled$' "$f" || true)
  errs=$(grep -a -E 'http: (proxy error|panic)' "$f" | grep -a -c -v 'request canceled$' || true)
  if [ "${errs:-0}" -gt 0 ]; then
    { echo "--- ${2:-warm-up}"; grep -a -E 'http: (proxy error|panic)' "$f" | grep -a -v -m 20 'request canceled$' || true
    } >> "$OUT/screenproxy-errors.txt"
  fi
  : > "$f"
  echo "${errs:-0},${canc:-0}"
}

LOAD_PID=""
run_load() {   # $1 output file, $2 seconds, then the load generator's command: pinned to the
               # load cores, waited for here (wrk -d / h2load -D end by themselves; a run that
               # has not ended 30 s after its time is ended)
  local out=$1 secs=$2
  shift 2
  timeout -k 5 $((secs + 30)) taskset -c "$CORES_LOAD" "$@" > "$out" 2>&1 &
  LOAD_PID=$!
  wait "$LOAD_PID" || true
  LOAD_PID=""
}

wrk_run() {   # $1 output, $2 workload, $3 clients, $4 seconds, $5 URL
  local req
  req=$(request_of "$2")
  BENCH_WORKLOAD=$req run_load "$1" "$4" wrk -t3 -c"$3" -d"${4}s" --timeout "$TIMEOUT" --latency -s "$LUA" "$5"
}

h2load_run() {   # $1 output, $2 clients, $3 seconds, $4 URL, $5 per-request log file
  [ "$5" = /dev/null ] || rm -f "$5"   # h2load appends to it
  run_load "$1" "$3" h2load --h1 -t3 -c"$2" --rps "$((RATE / $2))" -D "$3" \
    --log-file "$5" -H 'User-Agent: Mozilla/5.0 (X11; Linux x86_64) bench/1.0' -H 'Accept: */*' "$4"
}

measure() {   # $1 round, $2 N (0: direct), $3 workload, $4 clients, $5 system
  local r=$1 n=$2 w=$3 c=$4 s=$5 i url pcores="" st0 st1 p0=0 p1=0 b0 b1 tw0 tw1 twn
  i=$(inst_of "$w" "$s")
  [ "$s" = direct ] && i=$([ "$w" = slow ] && echo slow-direct || echo direct)
  local path=/
  [ "$w" = rate ] && path=$(cat "$SCRATCH/requests/get.path")
  url="http://127.0.0.1:${PORT[$i]}"
  [ "$n" -gt 0 ] && pcores=$(proxy_cores "$n")
  local -a watch=(backend)
  [ "$s" != direct ] && watch=("$i" backend)
  # warm-up
  if [ "$w" = rate ]; then
    h2load_run "$SCRATCH/load.out" "$c" 1 "$url$path" /dev/null
  else
    wrk_run "$SCRATCH/load.out" "$w" "$c" "$WARMUP" "$url"
  fi
  drain "${watch[@]}"
  [[ "$s" == screenproxy* ]] && sp_log_take "$i" > /dev/null
  reset_backend_log "$i"
  mark "$i" "start/$r/$n/$w/$c/$s"   # before the TIME_WAIT list: its own closed connection
  time_wait_list "${BPORT[$i]}" > "$SCRATCH/tw0"
  st0=$(mktemp -p "$SCRATCH"); st1=$(mktemp -p "$SCRATCH")
  b0=$(cpu_ticks backend); [ "$s" != direct ] && p0=$(cpu_ticks "$i")
  times > "$SCRATCH/times0"   # in this shell: the load generator's CPU once it has been waited for
  cat /proc/stat > "$st0"
  echo "=== round=$r n=$n workload=$w clients=$c system=$s $(date +%H:%M:%S)" >> "$OUT/load.log"
  if [ "$w" = rate ]; then
    h2load_run "$SCRATCH/load.out" "$c" "$SECONDS_RUN" "$url$path" "$SCRATCH/h2load-requests.log"
  else
    wrk_run "$SCRATCH/load.out" "$w" "$c" "$SECONDS_RUN" "$url"
  fi
  cat /proc/stat > "$st1"
  b1=$(cpu_ticks backend); [ "$s" != direct ] && p1=$(cpu_ticks "$i")
  times > "$SCRATCH/times1"
  local lb bb pb ob
  lb=$(busy_pct "$st0" "$st1" "$CORES_LOAD"); bb=$(busy_pct "$st0" "$st1" "$CORES_BACKEND")
  pb=""; [ -n "$pcores" ] && pb=$(busy_pct "$st0" "$st1" "$pcores")
  ob=$(busy_pct "$st0" "$st1" "$CORES_OTHER")
  # CPU that processes outside the benchmark took on its cores meanwhile, in cores: their busy
  # time minus that of the load generator, the backend and the proxy.
  local ours fc
  ours=$(( (p1 - p0) + (b1 - b0) + $(children_ticks "$SCRATCH/times1") - $(children_ticks "$SCRATCH/times0") ))
  fc=$(busy_ticks "$st0" "$st1" "$CORES_LOAD,$CORES_BACKEND${pcores:+,$pcores}" |
       awk -v ours="$ours" '{ f = ($1 - ours) / ($2 > 0 ? $2 : 1); printf "%.2f", (f < 0 ? 0 : f) }')
  rm -f "$st0" "$st1"
  drain "${watch[@]}"
  sleep 0.3   # the backend's buffered log lines reach the file
  local be
  be=$(backend_counts "$i")
  time_wait_list "${BPORT[$i]}" > "$SCRATCH/tw1"
  twn=$(comm -13 "$SCRATCH/tw0" "$SCRATCH/tw1" | wc -l)
  local spl=","
  [[ "$s" == screenproxy* ]] && spl=$(sp_log_take "$i" "round $r N=$n $w $c")
  cat "$SCRATCH/load.out" >> "$OUT/load.log"
  # requests, duration, rps, p50, p99, p999, non2xx, errors
  local res
  if [ "$w" = rate ]; then
    res=$(python3 - "$SCRATCH/load.out" "$SCRATCH/h2load-requests.log" "$SECONDS_RUN" <<'EOF'
import re, sys
text = open(sys.argv[1], errors="replace").read()
m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout", text)
if not m:
    print(""); sys.exit()
total, started, done, ok, failed, errored, timeout = map(int, m.groups())
lat = []
for line in open(sys.argv[2]):
    f = line.split()
    if len(f) >= 3:
        lat.append(int(f[2]) / 1000.0)
lat.sort()
def pct(p):
    return lat[min(len(lat) - 1, int(p * len(lat)))] if lat else float("nan")
secs = float(sys.argv[3])
print(f"{done},{secs},{done / secs:.1f},{pct(0.50):.3f},{pct(0.99):.3f},{pct(0.999):.3f},{done - ok},{failed + errored + timeout + (total - done)}")
EOF
)
  else
    local line
    line=$(grep '^WRKRESULT' "$SCRATCH/load.out" || true)
    res=""
    if [ -n "$line" ]; then
      local W_requests W_duration_s W_rps W_p50_ms W_p90_ms W_p99_ms W_max_ms W_non2xx3xx
      local W_err_connect W_err_read W_err_write W_err_timeout W_bytes W_workload
      eval "$(echo "$line" | cut -d' ' -f2- | tr ' ' '\n' | grep -E '^[a-z0-9_]+=[0-9a-z.]+$' | sed 's/^/W_/')"
      res="$W_requests,$W_duration_s,$W_rps,$W_p50_ms,$W_p99_ms,,$W_non2xx3xx,$((W_err_connect + W_err_read + W_err_write + W_err_timeout))"
    fi
  fi
  if [ -z "$res" ]; then
    log "  N=$n $s $w/$c: the load generator produced no result (see $OUT/load.log)"
    res=",,,,,,,"
  fi
  echo "$r,$n,$w,$c,$s,$res,$((p1 - p0)),$((b1 - b0)),$lb,$bb,$pb,$ob,$fc,$be,$twn,$spl" >> "$OUT/raw.csv"
  IFS=, read -r _req _dur rps _p50 p99 _ _ _ <<< "$res"
  log "  $(printf 'N=%s %-14s %-10s %5s clients %9s req/s  p99 %8s ms  busy load %s%% backend %s%% proxy %s%% other %s%% foreign %s' \
    "$n" "$s" "$w" "$c" "${rps:-?}" "${p99:-?}" "$lb" "$bb" "${pb:--}" "$ob" "$fc")"
}

# ------------------------------------------------------------------ main
for d in backend conf requests tls tunnel $INSTANCES; do rm -rf "${SCRATCH:?}/$d"; done
rm -f "$SCRATCH"/load.out "$SCRATCH"/tw[01] "$SCRATCH"/times[01] "$SCRATCH"/h2load-requests.log "$SCRATCH"/tmp.*
mkdir -p "$SCRATCH/conf" "$SCRATCH/backend" "$OUT"
chmod 755 "$SCRATCH"   # nginx workers run as an unprivileged user when started by root
: > "$OUT/checks.txt"
dump_requests
[ "$NEED_TLS" = 1 ] && make_tls_material
if [ "$NEED_TLS" = 1 ]; then chmod 755 "$TLS_DIR"; chmod 644 "$TLS_DIR"/*.pem; fi
write_backend_conf

NPROXY=0; NDIRECT=0
for cell in "${CELLS[@]}"; do
  w=${cell%%:*}
  NPROXY=$((NPROXY + $(wc -w <<< "$(systems_of "$w")")))
  [[ "$w" != https-* && "$w" != blocked ]] && NDIRECT=$((NDIRECT + 1))
done
[ "$DIRECT" = 1 ] || NDIRECT=0
NRUNS=$(( ROUNDS * (NDIRECT + NPROXY * $(wc -w <<< "$NLIST")) ))

{
  echo "layout: separate cores (load generator on $CORES_LOAD, backend on $CORES_BACKEND, proxy on the first N of $(proxy_cores "$NMAX"); other cores $CORES_OTHER)"
  echo "date: $(date -Is)"
  echo "machine: $(nproc) cores ($(getconf _NPROCESSORS_ONLN) online), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(awk '/MemTotal/{print $2" kB"}' /proc/meminfo), kernel $(uname -r)"
  echo "tools: nginx $(nginx -v 2>&1 | sed 's/.*nginx\///'); $(wrk --version 2>&1 | head -1 | cut -d' ' -f1-2); $(command -v haproxy >/dev/null && haproxy -v | head -1 | cut -d' ' -f1-3); $(command -v h2load >/dev/null && h2load --version | head -1)"
  echo "screenproxy: $SCREENPROXY_BIN (commit $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$REPO" diff --quiet HEAD -- src 2>/dev/null || echo ', uncommitted changes in src'), built $(date -r "$SCREENPROXY_BIN" +%FT%T 2>/dev/null || echo '?')); diagnostic log: ${SCREENPROXY_STDERR:-$SCRATCH/<instance>/stderr.log, emptied after every measurement}"
  echo "settings: rounds=$ROUNDS seconds=$SECONDS_RUN warmup=${WARMUP}s N=\"$NLIST\" clients=\"$CLIENTS\" slow clients=\"$SLOW_CLIENTS\" https clients=$HTTPS_CLIENTS rate=$RATE/s from $RATE_CLIENTS clients; wrk -t3 --timeout $TIMEOUT; h2load --h1 -t3"
  echo "workloads: $WORKLOADS"
  echo "systems: $SYSTEMS; direct: $DIRECT"
  echo "ports: backend $PORT_BASE..$((PORT_BASE + 13)), proxies $((PORT_BASE + 20))..$((PORT_BASE + 31))"
} > "$OUT/env.txt"
cat "$OUT/env.txt" >&2
log "$NRUNS measurements, about $(( NRUNS * (WARMUP + SECONDS_RUN + 3) / 60 )) min"

echo "round,n,workload,clients,system,requests,duration_s,rps,p50_ms,p99_ms,p999_ms,non2xx,errors,proxy_ticks,backend_ticks,load_busy_pct,backend_busy_pct,proxy_busy_pct,other_busy_pct,foreign_cores,backend_requests,backend_opened,backend_used,backend_protocol,time_wait,log_error_lines,log_canceled_lines" > "$OUT/raw.csv"

start_bg backend "$CORES_BACKEND" nginx -p "$SCRATCH/backend/" -c "$SCRATCH/conf/backend.conf" \
  -e "$SCRATCH/backend/error.log" > "$SCRATCH/backend/stdout.log" 2>&1
wait_ready backend "http://127.0.0.1:${BPORT[direct]}/"

T0=$(date +%s)
for r in $(seq 1 "$ROUNDS"); do
  log "round $r/$ROUNDS ($(uptime | sed 's/.*load average/load average/'))"
  if [ "$DIRECT" = 1 ]; then
    for cell in "${CELLS[@]}"; do
      w=${cell%%:*}; c=${cell#*:}
      [[ "$w" == https-* || "$w" == blocked ]] && continue
      measure "$r" 0 "$w" "$c" direct
    done
  fi
  for n in $NLIST; do
    log "round $r, N=$n: starting the proxies on cores $(proxy_cores "$n")"
    for i in $INSTANCES; do
      start_instance "$i" "$n"
      if [[ "$i" == *screenproxy* ]] && [ -f "$(sp_stderr "$i")" ] && [ -z "${SCREENPROXY_STDERR:-}" ]; then
        SP_LOG[$i]=1
      fi
    done
    check_instances "before round $r" "$n"
    for cell in "${CELLS[@]}"; do
      w=${cell%%:*}; c=${cell#*:}
      read -r -a sys <<< "$(systems_of "$w")"
      ns=${#sys[@]}
      for k in $(seq 0 $((ns - 1))); do
        measure "$r" "$n" "$w" "$c" "${sys[$(( (k + r - 1) % ns ))]}"   # the order rotates
      done
    done
    check_instances "after round $r" "$n"
    for i in $INSTANCES; do
      [ "${SP_LOG[$i]:-0}" = 1 ] && [ "$r" = 1 ] && tail -c 4096 "$(sp_stderr "$i")" > "$OUT/$i-N$n-stderr-end.txt"
      stop_one "$i"
      for f in error.log stdout.log; do
        [ -s "$SCRATCH/$i/$f" ] && cp "$SCRATCH/$i/$f" "$OUT/$i-N$n-$f"
      done
      STARTED=$(sed "s/ $i / /; s/^$i //" <<< " $STARTED ")
    done
  done
done
log "measuring took $(( $(date +%s) - T0 )) s"
grep -q FAIL "$OUT/checks.txt" && log "WARNING: some checks failed (see $OUT/checks.txt)"

stop_all
[ -s "$SCRATCH/backend/error.log" ] && cp "$SCRATCH/backend/error.log" "$OUT/backend-error.log"

if [ "$TUNNEL" = 1 ]; then
  log "tunnel workload (bench/run.sh), the proxy on cores $(proxy_cores "$NMAX")"
  BENCH_LAYOUT=two-core BENCH_ON_CPUS=all BENCH_CPUS_CLIENT=$CORES_LOAD BENCH_CPUS_BACKEND=$CORES_BACKEND \
    BENCH_CPUS_PROXY=$(proxy_cores "$NMAX") SCREENPROXY_LOOPS=$NMAX ROUNDS=$ROUNDS \
    OUT="$OUT/tunnel" SCRATCH="$SCRATCH/tunnel" SCREENPROXY_BIN="$SCREENPROXY_BIN" PORT_BASE=$((PORT_BASE + 40)) \
    TUNNEL_LOAD_BIN="$TUNNEL_LOAD_BIN" TARGETS="direct screenproxy" \
    bash "$HERE/run.sh" tunnel > "$OUT/tunnel-run.log" 2>&1 || log "the tunnel workload failed (see $OUT/tunnel-run.log)"
fi
log "total $(( $(date +%s) - T0 )) s"

python3 "$HERE/cores_summary.py" "$OUT" > "$OUT/summary.md"
cat "$OUT/summary.md"
log "results in $OUT"
