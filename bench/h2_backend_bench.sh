#!/usr/bin/env bash
# The https-backend comparison: one TLS backend (nginx, one worker, h2 and http/1.1 in ALPN,
# 200 "ok\n"), in front of it screenproxy (which chooses HTTP/2) and nginx (proxy_pass https,
# upstream keepalive 64, HTTP/1.1 over TLS, 2 workers); wrk keep-alive (-t1 -c50) through each,
# GET and JSON POST (bench/workload.lua), ROUNDS rounds of DURATION s, the order alternating.
# Prints req/s per run and the ratio screenproxy/nginx per round. Everything listens on
# 127.0.0.1; every process started here is ended by its PID on exit.
#   BIN=build/release/screenproxy DURATION=5 ROUNDS=3 bash bench/h2_backend_bench.sh
# BACKEND_H2=0 takes h2 out of the backend's ALPN: screenproxy then speaks HTTP/1.1 over TLS too.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${BIN:-$ROOT/build/release/screenproxy}")
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
SCRATCH=${SCRATCH:-/tmp/screenproxy-h2-bench}
P_BACKEND=${P_BACKEND:-18443}
P_SCREEN=${P_SCREEN:-18080}
P_NGINX=${P_NGINX:-18081}
BACKEND_H2=${BACKEND_H2:-1}
H2_LISTEN=$([ "$BACKEND_H2" = 1 ] && echo " http2" || true)
rm -rf "$SCRATCH"; mkdir -p "$SCRATCH"/{backend,proxy}
cd "$SCRATCH"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT INT TERM

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout b.key -out b.csr -subj /CN=backend 2>/dev/null
echo "subjectAltName=IP:127.0.0.1" > ext
openssl x509 -req -in b.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out b.pem 2>/dev/null

temps='client_body_temp_path tmp_body; proxy_temp_path tmp_proxy; fastcgi_temp_path tmp_fcgi; uwsgi_temp_path tmp_uwsgi; scgi_temp_path tmp_scgi;'
cat > backend.conf <<CONF
daemon off; master_process on; worker_processes 1; pid nginx.pid; error_log error.log error;
events { worker_connections 8192; }
http {
  log_format proto '\$server_protocol';
  access_log $SCRATCH/backend/access.log proto buffer=64k; $temps
  keepalive_requests 1000000; keepalive_timeout 300s;
  client_max_body_size 64m;
  server {
    listen 127.0.0.1:$P_BACKEND ssl$H2_LISTEN backlog=4096;
    ssl_certificate $SCRATCH/b.pem; ssl_certificate_key $SCRATCH/b.key;
    location / { return 200 "ok\n"; }
  }
}
CONF
cat > proxy.conf <<CONF
daemon off; master_process on; worker_processes 2; pid nginx.pid; error_log error.log error;
events { worker_connections 8192; }
http {
  access_log off; $temps
  upstream backend { server 127.0.0.1:$P_BACKEND; keepalive 64; }
  server {
    listen 127.0.0.1:$P_NGINX backlog=4096;
    location / {
      proxy_pass https://backend; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_ssl_session_reuse on;
    }
  }
}
CONF
nginx -p "$SCRATCH/backend/" -c "$SCRATCH/backend.conf" -e "$SCRATCH/backend/error.log" & PIDS+=($!)
nginx -p "$SCRATCH/proxy/" -c "$SCRATCH/proxy.conf" -e "$SCRATCH/proxy/error.log" & PIDS+=($!)
SSL_CERT_FILE="$SCRATCH/ca.pem" "$BIN" -port "$P_SCREEN" -backend "https://127.0.0.1:$P_BACKEND" \
  2> "$SCRATCH/screenproxy.log" & PIDS+=($!)
sleep 1
for port in $P_SCREEN $P_NGINX; do
  curl -sf -o /dev/null "http://127.0.0.1:$port/search?q=hello" || { echo "no answer on $port"; exit 1; }
done

rate() {  # workload port -> req/s
  BENCH_WORKLOAD=$1 wrk -t1 -c50 -d"${DURATION}s" -s "$ROOT/bench/workload.lua" \
    "http://127.0.0.1:$2/" 2>/dev/null | awk '/Requests\/sec/ {print $2}'
}
for w in get json; do
  BENCH_WORKLOAD=$w wrk -t1 -c50 -d2s -s "$ROOT/bench/workload.lua" "http://127.0.0.1:$P_SCREEN/" >/dev/null 2>&1
  BENCH_WORKLOAD=$w wrk -t1 -c50 -d2s -s "$ROOT/bench/workload.lua" "http://127.0.0.1:$P_NGINX/" >/dev/null 2>&1
  for r in $(seq "$ROUNDS"); do
    if (( r % 2 )); then s=$(rate $w $P_SCREEN); n=$(rate $w $P_NGINX)
    else n=$(rate $w $P_NGINX); s=$(rate $w $P_SCREEN); fi
    echo "$w round $r: screenproxy $s req/s, nginx $n req/s, ratio $(echo "scale=2; $s / $n" | bc)"
  done
done
echo "protocols the backend served: $(sort "$SCRATCH/backend/access.log" | uniq -c | tr '\n' ' ')"
echo "proxy errors in screenproxy's log: $(grep -c 'proxy error' "$SCRATCH/screenproxy.log" || true)"
grep 'proxy error' "$SCRATCH/screenproxy.log" | head -3 || true
