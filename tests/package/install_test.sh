#!/usr/bin/env bash
# Installs the .deb into a fresh Debian 12 root (a chroot) with apt, as an operator's machine
# would, and starts the proxy there exactly as the installed unit's ExecStart does: the settings
# file's variables in the environment, ${NAME} replaced by their values, as an unprivileged user.
# In front of a small backend on loopback it must pass a harmless request (200) and block an
# attack on the query (403), log both, and exit 0 on SIGTERM after writing its log.
#
#   bash tests/package/install_test.sh DIR_WITH_THE_DEB      (make test-package)
#
# The fresh root comes from `debootstrap --variant=minbase bookworm` once, kept as a tarball in
# SCREENPROXY_ROOT_CACHE (default /var/tmp/screenproxy-bookworm-root.tar) and unpacked anew for
# every run. Network: Debian's mirror only (debootstrap, apt-get in the root).
set -euo pipefail

PY=/usr/bin/python3
DEB=$(ls "$1"/screenproxy_*.deb | tail -n 1)
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
CACHE=${SCREENPROXY_ROOT_CACHE:-/var/tmp/screenproxy-bookworm-root.tar}
HERE=$(cd "$(dirname "$0")" && pwd)

[ "$(id -u)" -eq 0 ] || { echo "install_test: needs root (chroot, debootstrap)" >&2; exit 1; }

WORK=$(mktemp -d /var/tmp/screenproxy-install-test.XXXXXX)
ROOT=$WORK/root
PIDS=()
cleanup() {
  local rc=$?
  if [ "$rc" -ne 0 ] && [ -f "$WORK/proxy.log" ]; then
    echo "install_test: failed; the proxy's standard error:" >&2
    cat "$WORK/proxy.log" >&2
  fi
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT

if [ ! -f "$CACHE" ]; then
  echo "install_test: debootstrap bookworm (once; kept in $CACHE)"
  debootstrap --variant=minbase bookworm "$WORK/boot" "$MIRROR" >"$WORK/debootstrap.log" 2>&1 ||
    { tail -n 20 "$WORK/debootstrap.log" >&2; exit 1; }
  tar -C "$WORK/boot" -cf "$CACHE.part" . && mv "$CACHE.part" "$CACHE"
  rm -rf --one-file-system "$WORK/boot"
fi
mkdir "$ROOT" && tar -C "$ROOT" -xf "$CACHE"

echo "install_test: apt-get install $(basename "$DEB") in a fresh root"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
cp "$DEB" "$ROOT/tmp/screenproxy.deb"
export DEBIAN_FRONTEND=noninteractive
chroot "$ROOT" apt-get update -q >"$WORK/apt.log" 2>&1 || { tail -n 20 "$WORK/apt.log" >&2; exit 1; }
chroot "$ROOT" apt-get install -y -q --no-install-recommends /tmp/screenproxy.deb >>"$WORK/apt.log" 2>&1 ||
  { tail -n 20 "$WORK/apt.log" >&2; exit 1; }

UNIT=$ROOT/lib/systemd/system/screenproxy.service
# The operator's step: the settings file names the port and the backend.
read -r BACKEND_PORT PROXY_PORT < <($PY -c '
import socket
ss = [socket.socket() for _ in range(2)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')
sed -i -e "s|^SCREENPROXY_PORT=.*|SCREENPROXY_PORT=$PROXY_PORT|" \
  -e "s|^SCREENPROXY_BACKEND=.*|SCREENPROXY_BACKEND=http://127.0.0.1:$BACKEND_PORT|" \
  "$ROOT/etc/default/screenproxy"

mkdir "$WORK/site" && echo hello >"$WORK/site/index.html"
$PY -m http.server --bind 127.0.0.1 --directory "$WORK/site" "$BACKEND_PORT" \
  >"$WORK/backend.log" 2>&1 &
PIDS+=($!)

# The unit's command line and environment, as systemd would give them (tests/package/unit_exec.py).
mapfile -d '' ARGV < <($PY "$HERE/unit_exec.py" "$UNIT" "$ROOT" argv)
mapfile -d '' ENVIRONMENT < <($PY "$HERE/unit_exec.py" "$UNIT" "$ROOT" env)
echo "install_test: chroot, user nobody: env -i ${ENVIRONMENT[*]} ${ARGV[*]}"
env -i "${ENVIRONMENT[@]}" /usr/sbin/chroot --userspec=65534:65534 "$ROOT" "${ARGV[@]}" 2>"$WORK/proxy.log" &
PROXY=$!
PIDS+=($PROXY)

$PY - "$PROXY_PORT" <<'PYEOF'
import sys, time, urllib.error, urllib.request
port = sys.argv[1]
def status(target):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{target}", timeout=5) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
deadline = time.monotonic() + 10
while True:
    try:
        got = status("/index.html?q=hello")
        break
    except OSError:
        if time.monotonic() > deadline: raise
        time.sleep(0.1)
assert got == (200, b"hello\n"), got
got = status("/index.html?q=select%20*%20from%20users")
assert got[0] == 403, got
print("install_test: pass 200, block 403")
PYEOF

kill -TERM "$PROXY"
set +e
wait "$PROXY"
rc=$?
set -e
cat "$WORK/proxy.log"
# SIGTERM drains: with nothing under way the proxy exits at once, with status 0.
[ "$rc" -eq 0 ] || { echo "install_test: proxy ended with $rc after SIGTERM, not 0" >&2; exit 1; }
grep -q "Listening on :$PROXY_PORT and proxying to http://127.0.0.1:$BACKEND_PORT" "$WORK/proxy.log"
grep -q '\[queryValues\] hello false' "$WORK/proxy.log"
grep -q '\[queryValues\] select \* from users true' "$WORK/proxy.log"
echo "install_test: ok"
