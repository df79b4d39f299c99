#!/usr/bin/env bash
# Builds the container image from Containerfile with podman (`make image`; also the first step
# of tests/package/image_test.sh).
#
#   bash scripts/build-image.sh IMAGE
#
# No registry is reachable: the Debian 12 base image is imported from a debootstrap root (the
# tarball tests/package/install_test.sh keeps in SCREENPROXY_ROOT_CACHE, made here when missing).
# The build stage installs its compilers with apt from Debian's mirror (host network for that
# stage only) and compiles the proxy (6-8 minutes). PODMAN_FLAGS: global podman options; default
# "--runtime runc" where runc is installed (crun refuses hosts whose cgroups are mounted in
# hybrid mode). The image's labels carry the project's version (CMakeLists.txt).
set -euo pipefail

IMAGE=$1
BASE=localhost/screenproxy-base:bookworm
CACHE=${SCREENPROXY_ROOT_CACHE:-/var/tmp/screenproxy-bookworm-root.tar}
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
REPO=$(cd "$(dirname "$0")/.." && pwd)
VERSION=$(sed -n 's/^project(screenproxy VERSION \([^ )]*\).*/\1/p' "$REPO/CMakeLists.txt")
if [ -z "${PODMAN_FLAGS+set}" ]; then
  PODMAN_FLAGS=""
  command -v runc >/dev/null && PODMAN_FLAGS="--runtime runc"
fi
# shellcheck disable=SC2086
podman() { command podman $PODMAN_FLAGS "$@"; }
# The limits podman would otherwise set from its defaults, which a host may not allow.
LIMITS=(--ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" --ulimit nproc=4096:4096)

WORK=$(mktemp -d /var/tmp/screenproxy-image-build.XXXXXX)
trap 'rm -rf --one-file-system "$WORK"' EXIT

if ! podman image exists "$BASE"; then
  if [ ! -f "$CACHE" ]; then
    echo "build-image: debootstrap bookworm (once; kept in $CACHE)"
    debootstrap --variant=minbase bookworm "$WORK/boot" "$MIRROR" >"$WORK/debootstrap.log" 2>&1 ||
      { tail -n 20 "$WORK/debootstrap.log" >&2; exit 1; }
    tar -C "$WORK/boot" -cf "$CACHE.part" . && mv "$CACHE.part" "$CACHE"
  fi
  podman import "$CACHE" "$BASE" >/dev/null
fi

echo "build-image: podman build -t $IMAGE (version $VERSION)"
podman build --network=host "${LIMITS[@]}" --build-arg "BASE=$BASE" --build-arg "VERSION=$VERSION" \
  -t "$IMAGE" -f "$REPO/Containerfile" "$REPO" >"$WORK/build.log" 2>&1 ||
  { tail -n 30 "$WORK/build.log" >&2; exit 1; }
echo "build-image: $IMAGE, $(podman image inspect --format '{{.Size}}' "$IMAGE") bytes"
