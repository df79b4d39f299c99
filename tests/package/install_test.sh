#!/usr/bin/env bash
# The package on a real systemd: a fresh Debian 12 root booted with systemd-nspawn (systemd as
# its PID 1) in a network of its own, where the backends and the clients run too (this machine's
# programs, in the root's network namespace).
#
#  1. An older version of the package (this one with a lower version and a binary that differs)
#     is installed with apt, as an operator would; /etc/default/screenproxy names an https backend
#     (nginx with http2, in front of a small application) and a test CA (SSL_CERT_FILE).
#     `systemctl enable --now screenproxy`.
#  2. The socket's default port answers on IPv4 and IPv6. Under the unit's hardening the proxy
#     passes a request (200, over HTTP/2 to nginx, verified by the test CA) and blocks an attack
#     (403); it runs with a system-call filter, no capabilities and no new privileges, and
#     `systemd-analyze security` scores it at most 2.0.
#  3. This package is installed over it (dpkg -i) while a 4-second request is in flight and new
#     connections keep arriving: the slow request gets its answer, no connection is refused or
#     unanswered, and afterwards the service runs the new binary (a new process whose executable
#     is the new package's file), not the old one.
#  4. The trace is in the journal, none of it suppressed; stopping the socket closes the port.
#  5. Purged, then the package as it was before the socket unit (its files from git), listening
#     on a port of the settings file; this package installed over it, the settings file kept: the
#     port moves into a drop-in of the socket and the new binary serves there. (Connections made
#     during that one change of hands may be refused: the old process holds the port to the end.)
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
REPO=$(cd "$HERE/../.." && pwd)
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

# --- the older versions: this package with a lower version and a binary that differs; and the
# same before the socket unit (the unit, settings and maintainer scripts of PRE_SOCKET) --------
VERSION=$(dpkg-deb -f "$DEB" Version)
NEW_SHA=$(dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/sbin/screenproxy | sha256sum | cut -d' ' -f1)
older() {  # DIR: the package's tree, given VERSION~previous and an altered binary, built as DIR.deb
  local dir=$1 sum
  sed -i "s/^Version: .*/Version: ${VERSION}~previous/" "$dir/DEBIAN/control"
  printf 'screenproxy previous build\n' >>"$dir/usr/sbin/screenproxy"
  sum=$(cd "$dir" && md5sum usr/sbin/screenproxy)
  sed -i "s|^[0-9a-f]*  usr/sbin/screenproxy\$|$sum|" "$dir/DEBIAN/md5sums"
  dpkg-deb -b --root-owner-group "$dir" "$dir.deb" >/dev/null
}
dpkg-deb -R "$DEB" "$WORK/previous"
older "$WORK/previous"
cp "$WORK/previous.deb" "$ROOT/root/screenproxy-previous.deb"
cp "$DEB" "$ROOT/root/screenproxy-new.deb"
# The last commit before the socket unit.
PRE_SOCKET=032d5e51ca1a5ed925f74fe4f1810222e6516edb
if git -C "$REPO" cat-file -e "$PRE_SOCKET^{commit}" 2>/dev/null; then
  dpkg-deb -R "$DEB" "$WORK/presocket"
  show() { git -C "$REPO" show "$PRE_SOCKET:$1"; }
  show packaging/screenproxy.service >"$WORK/presocket/lib/systemd/system/screenproxy.service"
  rm "$WORK/presocket/lib/systemd/system/screenproxy.socket"
  show packaging/screenproxy.default >"$WORK/presocket/etc/default/screenproxy"
  for s in postinst prerm postrm; do show "packaging/debian/$s" >"$WORK/presocket/DEBIAN/$s"; done
  (cd "$WORK/presocket" && find usr lib -type f -exec md5sum {} + >DEBIAN/md5sums)
  older "$WORK/presocket"
  cp "$WORK/presocket.deb" "$ROOT/root/screenproxy-presocket.deb"
else
  echo "install_test: commit $PRE_SOCKET is not in this clone: the upgrade from a version" \
    "without the socket unit is NOT checked"
fi

echo "install_test: apt-get install $VERSION~previous in a fresh root"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
# A machine's /etc/hosts (debootstrap writes none): the backend is named localhost.
[ -s "$ROOT/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$ROOT/etc/hosts"
export DEBIAN_FRONTEND=noninteractive
{ chroot "$ROOT" apt-get update -q &&
  chroot "$ROOT" apt-get install -y -q --no-install-recommends /root/screenproxy-previous.deb; } \
  >"$WORK/apt.log" 2>&1 || { tail -n 20 "$WORK/apt.log" >&2; exit 1; }

# The operator's steps: the backend and its CA in the settings (the socket keeps its default,
# port 9000 on every interface: of the root's own network).
$FIX certs "$WORK/certs"
install -D -m 0644 "$WORK/certs/ca.pem" "$ROOT/etc/ssl/screenproxy-test-ca.pem"
settings() {  # BACKEND: the settings file names it and the test CA
  sed -i -e "s|^SCREENPROXY_BACKEND=.*|SCREENPROXY_BACKEND=$1|" "$ROOT/etc/default/screenproxy"
  grep -q '^SSL_CERT_FILE=' "$ROOT/etc/default/screenproxy" ||
    echo "SSL_CERT_FILE=/etc/ssl/screenproxy-test-ca.pem" >>"$ROOT/etc/default/screenproxy"
}
settings https://localhost:8443

# --- boot, in a network of its own ------------------------------------------------------------
echo "install_test: boot the root with systemd-nspawn (a private network)"
systemd-nspawn -q -D "$ROOT" --register=no --keep-unit --console=read-only --private-network \
  --machine="screenproxy-test-$$" -b >"$WORK/boot.log" 2>&1 &
NSPAWN=$!
for _ in $(seq 200); do
  LEADER=$(ps -o pid= --ppid "$NSPAWN" | head -n 1 | tr -d ' ' || true)
  [ -n "$LEADER" ] && [ "$(readlink "/proc/$LEADER/exe" 2>/dev/null)" = /usr/lib/systemd/systemd ] && break
  LEADER=
  sleep 0.1
done
[ -n "$LEADER" ] || { tail -n 20 "$WORK/boot.log" >&2; echo "install_test: systemd did not start" >&2; exit 1; }
for _ in $(seq 300); do inside test -S /run/systemd/private 2>/dev/null && break; sleep 0.1; done
state=$(timeout 120 nsenter -t "$LEADER" -a -r -w systemctl is-system-running --wait || true)
echo "install_test: systemd in the root: $state"
[ "$state" = running ] || [ "$state" = degraded ] || exit 1

# Backends and clients run from this machine's files in the root's network (nsenter -n): the
# application on 127.0.0.1:8000, nginx (https, http2) on 127.0.0.1:8443 in front of it.
NET=(nsenter -t "$LEADER" -n)
"${NET[@]}" $FIX backend 8000 >"$WORK/app.log" 2>&1 &
PIDS+=($!)
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<NGINX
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
    listen 127.0.0.1:8443 ssl http2;
    ssl_certificate $WORK/certs/leaf.pem;
    ssl_certificate_key $WORK/certs/leaf.key;
    location / { proxy_pass http://127.0.0.1:8000; proxy_http_version 1.1; }
  }
}
NGINX
"${NET[@]}" nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" 2>"$WORK/nginx/stderr" &
PIDS+=($!)

inside systemctl enable --now screenproxy 2>&1
inside systemctl is-active screenproxy.socket screenproxy.service

# --- https, HTTP/2 and the hardening ---------------------------------------------------------
URL=http://127.0.0.1:9000
"${NET[@]}" $FIX check "$URL"
"${NET[@]}" $FIX check "http://[::1]:9000"
grep -q '^HTTP/2.0 200 /index.html?q=hello$' "$WORK/nginx/access.log" ||
  { cat "$WORK/nginx/access.log" >&2; echo "install_test: nginx saw no HTTP/2 request" >&2; exit 1; }
echo "install_test: the socket's default port answers on IPv4 and IPv6; the backend was spoken to" \
  "over TLS (verified by the test CA) and HTTP/2"
PID=$(inside systemctl show -p MainPID --value screenproxy.service)
status=$(inside cat "/proc/$PID/status")
for want in 'Seccomp:	2' 'NoNewPrivs:	1' 'CapEff:	0000000000000000' 'CapBnd:	0000000000000000'; do
  grep -q "^$want\$" <<<"$status" || { echo "install_test: the service runs without '$want'" >&2; exit 1; }
done
uid=$(awk '/^Uid:/ {print $2}' <<<"$status")
[ "$uid" -ne 0 ]
inside systemd-analyze security --no-pager screenproxy.service >"$WORK/security.txt" 2>&1 || true
score=$(sed -n 's/.*Overall exposure level for screenproxy.service: \([0-9.]*\).*/\1/p' "$WORK/security.txt")
echo "install_test: systemd-analyze security: $score (seccomp filter on, no capabilities, uid $uid)"
[ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || { cat "$WORK/security.txt" >&2; exit 1; }

# --- the upgrade, with a request in flight -------------------------------------------------------
new_binary_serves() {  # OLD_PID: the service runs the new package's binary, in a new process
  local new exe sum
  new=$(inside systemctl show -p MainPID --value screenproxy.service)
  [ "$(inside dpkg-query -W -f '${Version}' screenproxy)" = "$VERSION" ]
  [ "$new" != "$1" ] && [ "$new" != 0 ] ||
    { echo "install_test: the service was not restarted by the upgrade (pid $1, then $new)" >&2; exit 1; }
  exe=$(inside readlink "/proc/$new/exe")
  sum=$(inside sha256sum "/proc/$new/exe" | cut -d' ' -f1)
  [ "$exe" = /usr/sbin/screenproxy ] && [ "$sum" = "$NEW_SHA" ] ||
    { echo "install_test: pid $new runs $exe ($sum), not the new binary ($NEW_SHA)" >&2; exit 1; }
  echo "install_test: after the upgrade pid $new (was $1) runs the new binary"
}
echo "install_test: dpkg -i $VERSION over $VERSION~previous, a slow request in flight"
"${NET[@]}" $FIX during "$URL" -- nsenter -t "$LEADER" -a -r -w dpkg -i /root/screenproxy-new.deb
new_binary_serves "$PID"
"${NET[@]}" $FIX check "$URL"

# --- the journal, and the stop ---------------------------------------------------------------
inside journalctl -q --no-pager -o cat -u screenproxy.service >"$WORK/journal.txt"
inside journalctl -q --no-pager -o cat >"$WORK/all.txt"
grep -q '\[queryValues\] select \* from users true' "$WORK/journal.txt"
grep -q '\[queryValues\] hello false' "$WORK/journal.txt"
if grep -q 'Suppressed [0-9]* messages' "$WORK/all.txt"; then
  echo "install_test: journald suppressed lines of the service" >&2; exit 1
fi
inside systemctl stop screenproxy.socket screenproxy.service
if "${NET[@]}" $PY -c "import socket; socket.create_connection(('127.0.0.1', 9000), timeout=2)" 2>/dev/null; then
  echo "install_test: the port still accepts after the socket stopped" >&2; exit 1
fi
echo "install_test: stopping the socket closed the port"

# --- from a version without the socket unit ----------------------------------------------------
if [ -f "$ROOT/root/screenproxy-presocket.deb" ]; then
  echo "install_test: purge; $VERSION~previous without the socket unit, listening on port 9100 itself"
  inside dpkg --purge screenproxy >/dev/null
  inside dpkg -i /root/screenproxy-presocket.deb >/dev/null
  settings http://127.0.0.1:8000
  sed -i 's|^SCREENPROXY_PORT=.*|SCREENPROXY_PORT=9100|' "$ROOT/etc/default/screenproxy"
  inside systemctl enable --now screenproxy.service 2>&1
  "${NET[@]}" $FIX check http://127.0.0.1:9100
  PID=$(inside systemctl show -p MainPID --value screenproxy.service)
  # The operator keeps the settings file (the port in it), as apt's default answer does.
  inside dpkg --force-confold -i /root/screenproxy-new.deb
  inside systemctl is-active screenproxy.socket screenproxy.service
  grep -qx 'ListenStream=9100' "$ROOT/etc/systemd/system/screenproxy.socket.d/port-from-settings.conf"
  new_binary_serves "$PID"
  "${NET[@]}" $FIX check http://127.0.0.1:9100
  echo "install_test: the settings file's port moved to the socket; the new binary serves there"
fi
echo "install_test: ok"
