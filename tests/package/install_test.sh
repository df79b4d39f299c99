#!/usr/bin/env bash
# The package on a real systemd: a fresh Debian 12 root booted with systemd-nspawn (systemd as
# its PID 1, sharing this machine's network, so that everything below is on loopback).
#
#  1. An older version of the package (this one with a lower version and a binary that differs)
#     is installed with apt, as an operator would; its socket is moved to a loopback port by a
#     drop-in; /etc/default/screenproxy names an https backend (nginx with http2, in front of a
#     small application) and a test CA (SSL_CERT_FILE). `systemctl enable --now screenproxy`.
#  2. Under the unit's hardening the proxy passes a request (200, over HTTP/2 to nginx, verified
#     by the test CA) and blocks an attack (403); the service runs with a system-call filter, no
#     capabilities and no new privileges, and `systemd-analyze security` scores it at most 2.0.
#  3. This package is installed over it (dpkg -i) while a 4-second request is in flight and new
#     connections keep arriving: the slow request gets its answer, no connection is refused or
#     unanswered, and afterwards the service runs the new binary (a new process whose executable
#     is the new package's file), not the old one.
#  4. The trace is in the journal, none of it suppressed; stopping the socket closes the port.
#
#   bash tests/package/install_test.sh DIR_WITH_THE_DEB      (make test-package)
#
# The roots come from `debootstrap --variant=minbase bookworm` once (SCREENPROXY_ROOT_CACHE,
# default /var/tmp/screenproxy-bookworm-root.tar), with systemd added once
# (SCREENPROXY_SYSTEMD_ROOT_CACHE), and are unpacked anew for every run. Network: Debian's
# mirror only (debootstrap, apt-get in the root). Needs root, systemd-nspawn (systemd-container),
# nsenter, nginx and openssl.
set -euo pipefail

PY=/usr/bin/python3
DEB=$(ls "$1"/screenproxy_*.deb | tail -n 1)
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
CACHE=${SCREENPROXY_ROOT_CACHE:-/var/tmp/screenproxy-bookworm-root.tar}
SD_CACHE=${SCREENPROXY_SYSTEMD_ROOT_CACHE:-/var/tmp/screenproxy-bookworm-systemd-root.tar}
HERE=$(cd "$(dirname "$0")" && pwd)
FIX="$PY $HERE/fixtures.py"

[ "$(id -u)" -eq 0 ] || { echo "install_test: needs root (debootstrap, systemd-nspawn)" >&2; exit 1; }
command -v systemd-nspawn >/dev/null || { echo "install_test: needs systemd-nspawn (systemd-container)" >&2; exit 1; }
# Under screenproxy.socket the proxy must take its listener from systemd; one that opens its
# own would bind the default port on every interface of this machine.
[ "$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/sbin/screenproxy | grep -a -c LISTEN_FDS)" -gt 0 ] || {
  echo "install_test: the packaged proxy does not take its listener from LISTEN_FDS," \
    "so screenproxy.socket cannot hand it one" >&2
  exit 1
}

WORK=$(mktemp -d /var/tmp/screenproxy-install-test.XXXXXX)
ROOT=$WORK/root
PIDS=()
NSPAWN=
LEADER=
inside() { nsenter -t "$LEADER" -a -r -w "$@"; }
cleanup() {
  local rc=$?
  if [ -n "$LEADER" ]; then
    if [ "$rc" -ne 0 ]; then
      echo "install_test: failed; the service's journal:" >&2
      inside journalctl -q --no-pager -u screenproxy.socket -u screenproxy.service 2>&1 | tail -n 40 >&2 || true
    fi
    inside systemctl poweroff >/dev/null 2>&1 || true
  fi
  if [ -n "$NSPAWN" ]; then
    for _ in $(seq 100); do kill -0 "$NSPAWN" 2>/dev/null || break; sleep 0.1; done
    kill "$NSPAWN" 2>/dev/null || true
    wait "$NSPAWN" 2>/dev/null || true
  fi
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT

# --- the roots ------------------------------------------------------------------------------
if [ ! -f "$SD_CACHE" ]; then
  if [ ! -f "$CACHE" ]; then
    echo "install_test: debootstrap bookworm (once; kept in $CACHE)"
    debootstrap --variant=minbase bookworm "$WORK/boot" "$MIRROR" >"$WORK/debootstrap.log" 2>&1 ||
      { tail -n 20 "$WORK/debootstrap.log" >&2; exit 1; }
    tar -C "$WORK/boot" -cf "$CACHE.part" . && mv "$CACHE.part" "$CACHE"
    rm -rf --one-file-system "$WORK/boot"
  fi
  echo "install_test: systemd into the root (once; kept in $SD_CACHE)"
  mkdir "$WORK/boot" && tar -C "$WORK/boot" -xf "$CACHE"
  cp /etc/resolv.conf "$WORK/boot/etc/resolv.conf"
  { chroot "$WORK/boot" apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive chroot "$WORK/boot" apt-get install -y -q --no-install-recommends systemd systemd-sysv &&
    chroot "$WORK/boot" apt-get clean; } >"$WORK/systemd.log" 2>&1 || { tail -n 20 "$WORK/systemd.log" >&2; exit 1; }
  tar -C "$WORK/boot" -cf "$SD_CACHE.part" . && mv "$SD_CACHE.part" "$SD_CACHE"
  rm -rf --one-file-system "$WORK/boot"
fi
mkdir "$ROOT" && tar -C "$ROOT" -xf "$SD_CACHE"

# --- the older version: this package, a lower version, a binary that differs ----------------
VERSION=$(dpkg-deb -f "$DEB" Version)
dpkg-deb -R "$DEB" "$WORK/old"
sed -i "s/^Version: .*/Version: ${VERSION}~previous/" "$WORK/old/DEBIAN/control"
printf 'screenproxy previous build\n' >>"$WORK/old/usr/sbin/screenproxy"
OLD_SUM=$(cd "$WORK/old" && md5sum usr/sbin/screenproxy)
sed -i "s|^[0-9a-f]*  usr/sbin/screenproxy\$|$OLD_SUM|" "$WORK/old/DEBIAN/md5sums"
dpkg-deb -b --root-owner-group "$WORK/old" "$ROOT/root/screenproxy-previous.deb" >/dev/null
cp "$DEB" "$ROOT/root/screenproxy-new.deb"
NEW_SHA=$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/sbin/screenproxy | sha256sum | cut -d' ' -f1)

echo "install_test: apt-get install $VERSION~previous in a fresh root"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
# A machine's /etc/hosts (debootstrap writes none): the backend is named localhost.
[ -s "$ROOT/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$ROOT/etc/hosts"
export DEBIAN_FRONTEND=noninteractive
{ chroot "$ROOT" apt-get update -q &&
  chroot "$ROOT" apt-get install -y -q --no-install-recommends /root/screenproxy-previous.deb; } \
  >"$WORK/apt.log" 2>&1 || { tail -n 20 "$WORK/apt.log" >&2; exit 1; }

# --- backends on loopback: the application, nginx (https, http2) in front of it --------------
read -r APP_PORT TLS_PORT PROXY_PORT < <($FIX free-ports 3)
$FIX certs "$WORK/certs"
$FIX backend "$APP_PORT" >"$WORK/app.log" 2>&1 &
PIDS+=($!)
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<EOF
user root root;
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 256; }
http {
  log_format p "\$server_protocol \$status \$request_uri";
  access_log $WORK/nginx/access.log p;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$TLS_PORT ssl http2;
    ssl_certificate $WORK/certs/leaf.pem;
    ssl_certificate_key $WORK/certs/leaf.key;
    location / { proxy_pass http://127.0.0.1:$APP_PORT; proxy_http_version 1.1; }
  }
}
EOF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" 2>"$WORK/nginx/stderr" &
PIDS+=($!)

# The operator's steps: the backend and its CA in the settings, the socket on a port of ours
# (loopback only) in a drop-in.
install -D -m 0644 "$WORK/certs/ca.pem" "$ROOT/etc/ssl/screenproxy-test-ca.pem"
sed -i -e "s|^SCREENPROXY_BACKEND=.*|SCREENPROXY_BACKEND=https://localhost:$TLS_PORT|" \
  "$ROOT/etc/default/screenproxy"
echo "SSL_CERT_FILE=/etc/ssl/screenproxy-test-ca.pem" >>"$ROOT/etc/default/screenproxy"
mkdir -p "$ROOT/etc/systemd/system/screenproxy.socket.d"
printf '[Socket]\nListenStream=\nListenStream=127.0.0.1:%s\n' "$PROXY_PORT" \
  >"$ROOT/etc/systemd/system/screenproxy.socket.d/test.conf"

# --- boot --------------------------------------------------------------------------------------
echo "install_test: boot the root with systemd-nspawn"
systemd-nspawn -q -D "$ROOT" --register=no --keep-unit --console=read-only \
  --machine="screenproxy-test-$$" -b >"$WORK/boot.log" 2>&1 &
NSPAWN=$!
for _ in $(seq 200); do
  LEADER=$(ps -o pid= --ppid "$NSPAWN" | head -n 1 | tr -d ' ' || true)
  [ -n "$LEADER" ] && [ "$(readlink "/proc/$LEADER/exe" 2>/dev/null)" = /usr/lib/systemd/systemd ] && break
  LEADER=
  sleep 0.1
done
[ -n "$LEADER" ] || { tail -n 20 "$WORK/boot.log" >&2; echo "install_test: systemd did not start" >&2; exit 1; }
state=$(timeout 120 nsenter -t "$LEADER" -a -r -w systemctl is-system-running --wait || true)
echo "install_test: systemd in the root: $state"
[ "$state" = running ] || [ "$state" = degraded ] || exit 1

inside systemctl enable --now screenproxy 2>&1
inside systemctl is-active screenproxy.socket screenproxy.service

# --- https, HTTP/2 and the hardening ---------------------------------------------------------
URL=http://127.0.0.1:$PROXY_PORT
$FIX check "$URL"
grep -q '^HTTP/2.0 200 /index.html?q=hello$' "$WORK/nginx/access.log" ||
  { cat "$WORK/nginx/access.log" >&2; echo "install_test: nginx saw no HTTP/2 request" >&2; exit 1; }
echo "install_test: the backend was spoken to over TLS (the test CA) and HTTP/2"
PID=$(inside systemctl show -p MainPID --value screenproxy.service)
status=$(inside cat "/proc/$PID/status")
for want in 'Seccomp:	2' 'NoNewPrivs:	1' 'CapEff:	0000000000000000' 'CapBnd:	0000000000000000'; do
  grep -q "^$want\$" <<<"$status" || { echo "install_test: the service runs without '$want'" >&2; exit 1; }
done
[ "$(awk '/^Uid:/ {print $2}' <<<"$status")" -ne 0 ]
inside systemd-analyze security --no-pager screenproxy.service >"$WORK/security.txt" 2>&1 || true
score=$(sed -n 's/.*Overall exposure level for screenproxy.service: \([0-9.]*\).*/\1/p' "$WORK/security.txt")
echo "install_test: systemd-analyze security: $score (seccomp filter on, no capabilities, uid $(awk '/^Uid:/ {print $2}' <<<"$status"))"
[ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || { cat "$WORK/security.txt" >&2; exit 1; }

# --- the upgrade, with a request in flight -------------------------------------------------------
echo "install_test: dpkg -i $VERSION over $VERSION~previous, a slow request in flight"
$FIX during "$URL" -- nsenter -t "$LEADER" -a -r -w dpkg -i /root/screenproxy-new.deb
NEW_PID=$(inside systemctl show -p MainPID --value screenproxy.service)
[ "$(inside dpkg-query -W -f '${Version}' screenproxy)" = "$VERSION" ]
[ "$NEW_PID" != "$PID" ] && [ "$NEW_PID" != 0 ] ||
  { echo "install_test: the service was not restarted by the upgrade (pid $PID, then $NEW_PID)" >&2; exit 1; }
exe=$(inside readlink "/proc/$NEW_PID/exe")
sum=$(inside sha256sum "/proc/$NEW_PID/exe" | cut -d' ' -f1)
[ "$exe" = /usr/sbin/screenproxy ] && [ "$sum" = "$NEW_SHA" ] ||
  { echo "install_test: pid $NEW_PID runs $exe ($sum), not the new binary ($NEW_SHA)" >&2; exit 1; }
echo "install_test: after the upgrade pid $NEW_PID (was $PID) runs the new binary"
$FIX check "$URL"

# --- the journal, and the stop ---------------------------------------------------------------
inside journalctl -q --no-pager -o cat -u screenproxy.service >"$WORK/journal.txt"
inside journalctl -q --no-pager -o cat >"$WORK/all.txt"
grep -q '\[queryValues\] select \* from users true' "$WORK/journal.txt"
grep -q '\[queryValues\] hello false' "$WORK/journal.txt"
if grep -q 'Suppressed [0-9]* messages' "$WORK/all.txt"; then
  echo "install_test: journald suppressed lines of the service" >&2; exit 1
fi
inside systemctl stop screenproxy.socket screenproxy.service
if $PY -c "import socket,sys; socket.create_connection(('127.0.0.1', $PROXY_PORT), timeout=2)" 2>/dev/null; then
  echo "install_test: the port still accepts after the socket stopped" >&2; exit 1
fi
echo "install_test: ok"
