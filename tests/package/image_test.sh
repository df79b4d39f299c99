#!/usr/bin/env bash
# Builds the container image (scripts/build-image.sh, as `make image` does) and runs it as an
# operator would: read-only root, a tmpfs on /tmp, the options from the environment, in front
# of an https backend on loopback whose certificate is signed by a test CA.
#
#  - The image's trusted roots are Debian's (ca-certificates: more than 100 of them), found where
#    OpenSSL looks by default; its labels name the project's version.
#  - The image with the test CA added to its bundle (a derived image, built here: nothing else
#    changed) passes a harmless request over TLS (200), blocks an attack (403), takes an upload
#    larger than 1 MiB (a capture file on the tmpfs), logs them, and stops on `podman stop`
#    within its timeout: tini, PID 1, hands SIGTERM to the proxy, which drains, writes its log
#    and exits 0.
#  - The image as built, whose bundle lacks the test CA, refuses that backend (502: the
#    certificate is verified); given the CA by SSL_CERT_FILE (a file mounted read-only), it
#    passes the request.
#
#   bash tests/package/image_test.sh IMAGE       (make test-image)
#
# PODMAN_FLAGS: as in scripts/build-image.sh.
set -euo pipefail

IMAGE=$1
PY=/usr/bin/python3
REPO=$(cd "$(dirname "$0")/../.." && pwd)
FIX="$PY $REPO/tests/package/fixtures.py"
BASE=localhost/screenproxy-base:bookworm
TESTCA_IMAGE=localhost/screenproxy-test-ca:latest
if [ -z "${PODMAN_FLAGS+set}" ]; then
  PODMAN_FLAGS=""
  command -v runc >/dev/null && PODMAN_FLAGS="--runtime runc"
fi
export PODMAN_FLAGS
# shellcheck disable=SC2086
podman() { command podman $PODMAN_FLAGS "$@"; }
LIMITS=(--ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" --ulimit nproc=4096:4096)

WORK=$(mktemp -d /var/tmp/screenproxy-image-test.XXXXXX)
NAME=screenproxy-image-test-$$
PIDS=()
cleanup() {
  local rc=$?
  if [ "$rc" -ne 0 ]; then podman logs "$NAME" 2>/dev/null | tail -n 30 >&2 || true; fi
  podman rm -f "$NAME" "$NAME-check" >/dev/null 2>&1 || true
  podman rmi -f "$TESTCA_IMAGE" >/dev/null 2>&1 || true
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT

bash "$REPO/scripts/build-image.sh" "$IMAGE"
VERSION=$(sed -n 's/^project(screenproxy VERSION \([^ )]*\).*/\1/p' "$REPO/CMakeLists.txt")
label=$(podman image inspect --format '{{index .Labels "org.opencontainers.image.version"}}' "$IMAGE")
[ "$label" = "$VERSION" ] || { echo "image_test: version label '$label', not $VERSION" >&2; exit 1; }
echo "image_test: files: $(podman run --rm "${LIMITS[@]}" --network=none --entrypoint /bin/sh "$IMAGE" -c \
  'echo /usr/sbin/* /usr/bin/* /bin/*')"

# The image's bundle, and OpenSSL's default paths to it.
cid=$(podman create "$IMAGE")
podman cp "$cid:/etc/ssl/certs/ca-certificates.crt" "$WORK/bundle.crt"
cert_pem=$(podman run --rm "${LIMITS[@]}" --network=none --entrypoint /bin/sh "$IMAGE" -c \
  'test -f /usr/lib/ssl/cert.pem && echo found')
podman rm "$cid" >/dev/null
roots=$(grep -c 'BEGIN CERTIFICATE' "$WORK/bundle.crt")
[ "$roots" -gt 100 ] && [ "$cert_pem" = found ] ||
  { echo "image_test: the image's trusted roots: $roots, /usr/lib/ssl/cert.pem: $cert_pem" >&2; exit 1; }
echo "image_test: the image trusts $roots roots (ca-certificates), OpenSSL's cert.pem points at them"

# The test CA added to the image's bundle, in a derived image (the bundle concatenated in a
# Debian stage: the image itself has no cat).
$FIX certs "$WORK/certs"
cp "$WORK/certs/ca.pem" "$WORK/test-ca.pem"
cat >"$WORK/Containerfile" <<EOF
FROM $BASE AS bundle
COPY --from=$IMAGE /etc/ssl/certs/ca-certificates.crt /bundle.crt
COPY test-ca.pem /test-ca.pem
RUN cat /bundle.crt /test-ca.pem > /with-test-ca.crt
FROM $IMAGE
COPY --from=bundle /with-test-ca.crt /etc/ssl/certs/ca-certificates.crt
EOF
podman build "${LIMITS[@]}" -t "$TESTCA_IMAGE" -f "$WORK/Containerfile" "$WORK" >"$WORK/testca.log" 2>&1 ||
  { tail -n 20 "$WORK/testca.log" >&2; exit 1; }

read -r BACKEND_PORT PROXY_PORT CHECK_PORT < <($FIX free-ports 3)
$FIX backend "$BACKEND_PORT" "$WORK/certs" >"$WORK/backend.log" 2>&1 &
PIDS+=($!)
BACKEND=https://localhost:$BACKEND_PORT

# Host network: the backend is on the host's loopback, like the application beside a sidecar.
run_image() {  # NAME PORT IMAGE [podman run options...]
  local name=$1 port=$2 image=$3
  shift 3
  podman run -d --name "$name" "${LIMITS[@]}" --network=host --read-only \
    --tmpfs /tmp:rw,mode=1777,size=64m \
    -e SCREENPROXY_PORT="$port" -e SCREENPROXY_BACKEND="$BACKEND" "$@" "$image" >/dev/null
}
run_image "$NAME" "$PROXY_PORT" "$TESTCA_IMAGE"

# Over TLS, verified by the image's bundle; the body is captured in TMPDIR, the tmpfs.
$FIX check "http://127.0.0.1:$PROXY_PORT" tls upload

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
grep -q "Listening on :$PROXY_PORT and proxying to $BACKEND" "$WORK/proxy.log"
grep -q '\[queryValues\] select \* from users true' "$WORK/proxy.log"
grep -q '\[json\] x' "$WORK/proxy.log"
# A capture the read-only root or an unwritable TMPDIR had refused would show as an error line.
if grep -q -i 'error' "$WORK/proxy.log"; then echo "image_test: error lines in the log" >&2; exit 1; fi

# The image as built: the test CA is not among its roots (502), unless SSL_CERT_FILE names it.
run_image "$NAME-check" "$CHECK_PORT" "$IMAGE"
$FIX status "http://127.0.0.1:$CHECK_PORT" 502
grep -q 'http: proxy error' <(podman logs "$NAME-check" 2>&1)
echo "image_test: without the test CA the backend's certificate is refused: 502"
podman rm -f "$NAME-check" >/dev/null
run_image "$NAME-check" "$CHECK_PORT" "$IMAGE" \
  -v "$WORK/certs/ca.pem:/etc/screenproxy/ca.pem:ro" -e SSL_CERT_FILE=/etc/screenproxy/ca.pem
$FIX check "http://127.0.0.1:$CHECK_PORT" tls
echo "image_test: with SSL_CERT_FILE naming the test CA: passed"
echo "image_test: ok"
