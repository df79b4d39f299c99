#!/usr/bin/env bash
# Builds the container image from Containerfile with podman and runs it as an operator would:
# read-only root, a tmpfs on /tmp, the options from the environment, in front of a small backend
# on loopback. It must pass a harmless request (200), block an attack (403), take an upload
# larger than 1 MiB (a capture file on the tmpfs), log them, and stop on `podman stop` within its
# timeout: tini, PID 1, hands SIGTERM to the proxy, which drains, writes its log and exits 0.
#
#   bash tests/package/image_test.sh IMAGE       (make test-image)
#
# No registry is reachable: the Debian 12 base image is imported from a debootstrap root (the
# tarball install_test.sh keeps in SCREENPROXY_ROOT_CACHE). The build stage installs its
# compilers with apt from Debian's mirror (host network for that stage only). PODMAN_FLAGS:
# global podman options; default "--runtime runc" where runc is installed (crun refuses hosts
# whose cgroups are mounted in hybrid mode).
set -euo pipefail

IMAGE=$1
PY=/usr/bin/python3
BASE=localhost/screenproxy-base:bookworm
CACHE=${SCREENPROXY_ROOT_CACHE:-/var/tmp/screenproxy-bookworm-root.tar}
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
REPO=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${PODMAN_FLAGS+set}" ]; then
  PODMAN_FLAGS=""
  command -v runc >/dev/null && PODMAN_FLAGS="--runtime runc"
fi
# shellcheck disable=SC2086
podman() { command podman $PODMAN_FLAGS "$@"; }
# The limits podman would otherwise set from its defaults, which a host may not allow.
LIMITS=(--ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" --ulimit nproc=4096:4096)

WORK=$(mktemp -d /var/tmp/screenproxy-image-test.XXXXXX)
NAME=screenproxy-image-test-$$
PIDS=()
cleanup() {
  local rc=$?
  if [ "$rc" -ne 0 ]; then podman logs "$NAME" 2>/dev/null | tail -n 30 >&2 || true; fi
  podman rm -f "$NAME" >/dev/null 2>&1 || true
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT

if ! podman image exists "$BASE"; then
  if [ ! -f "$CACHE" ]; then
    echo "image_test: debootstrap bookworm (once; kept in $CACHE)"
    debootstrap --variant=minbase bookworm "$WORK/boot" "$MIRROR" >"$WORK/debootstrap.log" 2>&1 ||
      { tail -n 20 "$WORK/debootstrap.log" >&2; exit 1; }
    tar -C "$WORK/boot" -cf "$CACHE.part" . && mv "$CACHE.part" "$CACHE"
  fi
  podman import "$CACHE" "$BASE" >/dev/null
fi

echo "image_test: podman build -t $IMAGE"
podman build --network=host "${LIMITS[@]}" --build-arg "BASE=$BASE" -t "$IMAGE" \
  -f "$REPO/Containerfile" "$REPO" >"$WORK/build.log" 2>&1 || { tail -n 30 "$WORK/build.log" >&2; exit 1; }
echo "image_test: image size $(podman image inspect --format '{{.Size}}' "$IMAGE") bytes;" \
  "files: $(podman run --rm "${LIMITS[@]}" --network=none --entrypoint /bin/sh "$IMAGE" -c \
  'echo /usr/sbin/* /usr/bin/* /bin/*')"

read -r BACKEND_PORT PROXY_PORT < <($PY -c '
import socket
ss = [socket.socket() for _ in range(2)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')
mkdir "$WORK/site" && echo hello >"$WORK/site/index.html"
$PY "$REPO/demo/backend.py" "$BACKEND_PORT" >/dev/null 2>&1 &
PIDS+=($!)

# Host network: the backend is on the host's loopback, like the application beside a sidecar.
podman run -d --name "$NAME" "${LIMITS[@]}" --network=host --read-only \
  --tmpfs /tmp:rw,mode=1777,size=64m \
  -e SCREENPROXY_PORT="$PROXY_PORT" -e SCREENPROXY_BACKEND="http://127.0.0.1:$BACKEND_PORT" \
  "$IMAGE" >/dev/null

$PY - "$PROXY_PORT" <<'PYEOF'
import json, sys, time, urllib.error, urllib.request
port = sys.argv[1]
def status(target, body=None, ctype=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{target}", data=body,
                                 headers={"Content-Type": ctype} if ctype else {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
deadline = time.monotonic() + 20
while True:
    try:
        got = status("/?q=hello")
        break
    except OSError:
        if time.monotonic() > deadline: raise
        time.sleep(0.2)
assert got[0] == 200, got
assert status("/?q=select%20*%20from%20users")[0] == 403
big = json.dumps({"note": "x" * (3 << 20)}).encode()
got = status("/upload", big, "application/json")
assert got[0] == 200 and json.loads(got[1])["received_bytes"] == len(big), got
print("image_test: pass 200, block 403, a 3 MiB body (captured in TMPDIR) forwarded whole: 200")
PYEOF

START=$(date +%s)
podman stop -t 5 "$NAME" >/dev/null
STOPPED=$(( $(date +%s) - START ))
EXIT=$(podman inspect --format '{{.State.ExitCode}}' "$NAME")
podman logs "$NAME" >"$WORK/proxy.log" 2>&1
cut -c 1-160 "$WORK/proxy.log"
# 0: SIGTERM drained the proxy (nothing was under way); 137 would be podman's SIGKILL after the
# timeout.
[ "$EXIT" -eq 0 ] || { echo "image_test: exit status $EXIT, not 0 (drained)" >&2; exit 1; }
echo "image_test: stopped in ${STOPPED}s"
grep -q "Listening on :$PROXY_PORT and proxying to http://127.0.0.1:$BACKEND_PORT" "$WORK/proxy.log"
grep -q '\[queryValues\] select \* from users true' "$WORK/proxy.log"
grep -q '\[json\] x' "$WORK/proxy.log"
# A capture the read-only root or an unwritable TMPDIR had refused would show as an error line.
if grep -q -i 'error' "$WORK/proxy.log"; then echo "image_test: error lines in the log" >&2; exit 1; fi
echo "image_test: ok"
