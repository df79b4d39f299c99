#!/usr/bin/env bash
# Profile-guided optimisation of the release build (run by `make build` for the release preset;
# `make build PGO=0` skips it).
#
# 1. Builds the instrumented proxy (preset pgo-train, build/pgo-train/screenproxy).
# 2. If that binary is newer than the last profile: runs it in front of an nginx backend on
#    loopback under the whole-proxy benchmark's workloads (bench/workload.lua: benign GET, blocked
#    GET, url-encoded, JSON and multipart POSTs), about ten seconds of wrk in all, and ends it with
#    SIGTERM, which writes the profile (one .gcda file per object).
# 3. Copies the profile into build/release next to the objects it belongs to; an object whose
#    profile changed is deleted, so the build that follows compiles it again with the new profile.
#
# Without nginx or wrk (scripts/install-deps.sh installs both) the release build goes on without a
# profile, which only costs speed. Every process started here is ended by its PID.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TRAIN=$REPO/build/pgo-train
RELEASE=$REPO/build/release
STAMP=$TRAIN/profile.stamp

say() { echo "pgo-train: $*" >&2; }

[ -f "$TRAIN/build.ninja" ] || cmake --preset pgo-train >/dev/null
cmake --build --preset pgo-train -j2 >/dev/null

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

SCRATCH=""
BACKEND_PID=""
PROXY_PID=""
cleanup() {
  if [ -n "$PROXY_PID" ]; then kill "$PROXY_PID" 2>/dev/null || true; fi
  if [ -n "$BACKEND_PID" ]; then kill -QUIT "$BACKEND_PID" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  PROXY_PID=""
  BACKEND_PID=""
  if [ -n "$SCRATCH" ]; then rm -rf "$SCRATCH"; fi
  SCRATCH=""
}
trap cleanup EXIT

train() {
  find "$TRAIN" -name '*.gcda' -delete
  if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
    say "nginx or wrk missing: the release build goes on without a profile"
    return 0
  fi
  SCRATCH=$(mktemp -d /tmp/screenproxy-pgo.XXXXXX)
  local backend_port proxy_port i w
  backend_port=$(free_port)
  proxy_port=$(free_port)
  mkdir -p "$SCRATCH/backend"
  cat > "$SCRATCH/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
pid nginx.pid;
error_log error.log error;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_max_body_size 64m;
    client_body_temp_path body_tmp;
    proxy_temp_path proxy_tmp;
    fastcgi_temp_path fastcgi_tmp;
    uwsgi_temp_path uwsgi_tmp;
    scgi_temp_path scgi_tmp;
    server {
        listen 127.0.0.1:$backend_port;
        location / { return 200 "ok\n"; }
    }
}
CONF
  nginx -p "$SCRATCH/backend/" -c "$SCRATCH/nginx.conf" -e "$SCRATCH/backend/error.log" \
    >/dev/null 2>&1 &
  BACKEND_PID=$!
  "$TRAIN/screenproxy" -port "$proxy_port" -backend "http://127.0.0.1:$backend_port" \
    >/dev/null 2>&1 &
  PROXY_PID=$!
  for i in $(seq 1 50); do
    if listening "$proxy_port" && listening "$backend_port"; then break; fi
    sleep 0.1
  done
  for w in get blocked form json multipart get json form; do
    BENCH_WORKLOAD=$w wrk -t1 -c20 -d1s -s "$REPO/bench/workload.lua" \
      "http://127.0.0.1:$proxy_port" >/dev/null || say "wrk failed on the $w workload"
  done
  kill -TERM "$PROXY_PID"
  wait "$PROXY_PID" || true
  PROXY_PID=""
  cleanup
  if ! find "$TRAIN" -name '*.gcda' -print -quit | grep -q .; then
    say "the training run wrote no profile: the release build goes on without one"
  fi
}

if [ ! -f "$STAMP" ] || [ "$TRAIN/screenproxy" -nt "$STAMP" ]; then
  say "training the instrumented proxy"
  train
  touch "$STAMP"
fi

# Copy the profile into the release tree; drop the objects whose profile changed or went away.
mkdir -p "$RELEASE"
(cd "$TRAIN" && find CMakeFiles -name '*.gcda') | while read -r f; do
  if ! cmp -s "$TRAIN/$f" "$RELEASE/$f"; then
    mkdir -p "$(dirname "$RELEASE/$f")"
    cp "$TRAIN/$f" "$RELEASE/$f"
    rm -f "$RELEASE/${f%.gcda}.o"
  fi
done
if [ -d "$RELEASE/CMakeFiles" ]; then
  (cd "$RELEASE" && find CMakeFiles -name '*.gcda') | while read -r f; do
    if [ ! -f "$TRAIN/$f" ]; then
      rm -f "$RELEASE/$f" "$RELEASE/${f%.gcda}.o"
    fi
  done
fi
