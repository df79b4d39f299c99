#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking screenproxy needs.
# Idempotent: only missing packages are installed. Works as root or through sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libre2-dev libssl-dev zlib1g-dev libnghttp2-dev libidn2-dev
  libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 python3-pytest python3-websockets
  nginx-light wrk openssl
  haproxy libnginx-mod-http-echo nghttp2-client
  tinyproxy microsocks
  dpkg-dev lintian debootstrap systemd python3-yaml podman runc
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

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

echo "install-deps: installing ${missing[*]}" >&2
apt_retry update -q
apt_retry install -y -q --no-install-recommends "${missing[@]}"
