#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking screenproxy needs, then
# the pinned npm packages of the end-to-end tests' applications (tests/e2e/apps/*/package-lock.json).
# Idempotent: only missing packages are installed. Works as root or through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libre2-dev libssl-dev zlib1g-dev libnghttp2-dev libidn2-dev
  libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  python3 python3-pytest python3-websockets python3-prometheus-client
  nginx-light wrk openssl
  gunicorn php-cli
  haproxy libnginx-mod-http-echo nghttp2-client
  tinyproxy microsocks
  dpkg-dev lintian debootstrap systemd systemd-container python3-yaml podman runc
  # real applications and clients behind and before the proxy in the end-to-end tests
  python3-flask gunicorn python3-django python3-requests php-cli nodejs chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Another apt process may hold the lock for a while: wait and retry instead of failing.
apt_retry() {
  local i
  for i in $(seq 1 30); do
    if $SUDO apt-get -o DPkg::Lock::Timeout=60 "$@"; then return 0; fi
    echo "install-deps: apt-get $1 failed, retrying ($i)" >&2
    sleep 5
  done
  return 1
}

# Some Node.js builds bring npm with them; Debian's own nodejs needs the npm package beside it.
if [ ${#missing[@]} -gt 0 ] || ! command -v npm >/dev/null; then
  command -v npm >/dev/null || missing+=(npm)
  echo "install-deps: installing ${missing[*]}" >&2
  apt_retry update -q
  apt_retry install -y -q --no-install-recommends "${missing[@]}"
fi

# The npm packages, exactly as locked. A tree that npm itself recorded as installed from the
# current lock is kept, so that a run with no network still passes.
for app in tests/e2e/apps/*/; do
  [ -f "$app/package-lock.json" ] || continue
  recorded="$app/node_modules/.package-lock.json"
  if [ ! -f "$recorded" ] || [ "$app/package-lock.json" -nt "$recorded" ]; then
    echo "install-deps: npm ci in $app" >&2
    (cd "$app" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
  fi
done
