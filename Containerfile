# The proxy as a container image: built on Debian 12, run from a slim image that holds the proxy,
# its shared libraries, tini as PID 1 (it forwards SIGTERM and SIGINT to the proxy and reaps) and
# the shell line that turns the environment into options. Checked by tests/package/test_kit.py
# (paths, port and variables against the package) and built and run by
# tests/package/image_test.sh (make test-image); `make image` builds it.
#
#   podman build -t screenproxy -f Containerfile .
#   podman run --read-only --tmpfs /tmp:rw,mode=1777,size=2g -p 9000:9000 \
#     -e SCREENPROXY_BACKEND=http://app:8000 screenproxy
#
# TMPDIR (/tmp) takes the capture files of bodies over 1 MiB: give it a tmpfs, sized for the
# uploads admitted at once (up to 1 GiB each). An https backend is verified against Debian's
# trusted roots (ca-certificates, in /etc/ssl/certs/ca-certificates.crt, where OpenSSL looks by
# default); SSL_CERT_FILE or SSL_CERT_DIR name others. BASE names the Debian 12 image to build
# on; VERSION the proxy's version, for the image's labels.
ARG BASE=docker.io/library/debian:bookworm
ARG VERSION=0.1.0

FROM ${BASE} AS build
RUN apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      g++ cmake ninja-build pkg-config libboost1.81-dev libre2-dev libssl-dev zlib1g-dev \
      libnghttp2-dev libidn2-dev libjemalloc-dev tini netbase ca-certificates
# Only what the proxy is compiled from, so that a change elsewhere keeps this stage's cache.
COPY CMakeLists.txt CMakePresets.json /src/
COPY cmake /src/cmake
COPY src /src/src
# The release build of the package (the optimisation profile, when one is used, lives only in a
# checkout's build tree: the image's proxy is compiled without it).
WORKDIR /src
RUN cmake --preset release -DSCREENPROXY_TESTS=OFF -DSCREENPROXY_BENCH=OFF >/dev/null \
 && cmake --build --preset release -j2 --target screenproxy \
 && strip -o /build-screenproxy build/release/screenproxy
# The runtime's files: the proxy, the libraries and loader it links, tini, dash as /bin/sh,
# sleep (the pause before a stop, deploy/kubernetes), /etc/services (-port takes service names),
# the trusted roots of ca-certificates and OpenSSL's default paths to them, an unprivileged
# user, a world-writable /tmp.
RUN set -e; mkdir -p /rootfs/usr/sbin /rootfs/usr/bin /rootfs/bin /rootfs/etc/ssl/certs /rootfs/usr/lib/ssl /rootfs/tmp; \
    cp /build-screenproxy /rootfs/usr/sbin/screenproxy; \
    cp /usr/bin/tini-static /rootfs/usr/bin/tini; \
    cp /bin/dash /rootfs/bin/sh; \
    cp /bin/sleep /rootfs/bin/sleep; \
    for f in $(ldd /build-screenproxy /bin/dash /bin/sleep | awk '$2 == "=>" && $3 ~ /^\// {print $3} NF == 2 && $1 ~ /^\// {print $1}' | sort -u); do \
      cp --parents -L "$f" /rootfs; \
    done; \
    cp /etc/services /etc/protocols /rootfs/etc/; \
    test "$(grep -c 'BEGIN CERTIFICATE' /etc/ssl/certs/ca-certificates.crt)" -gt 100; \
    cp /etc/ssl/certs/ca-certificates.crt /rootfs/etc/ssl/certs/; \
    ln -s /etc/ssl/certs/ca-certificates.crt /rootfs/usr/lib/ssl/cert.pem; \
    ln -s /etc/ssl/certs /rootfs/usr/lib/ssl/certs; \
    printf 'hosts: files dns\n' > /rootfs/etc/nsswitch.conf; \
    printf 'root:x:0:0:root:/:/bin/sh\nscreenproxy:x:10001:10001:screenproxy:/tmp:/bin/sh\n' > /rootfs/etc/passwd; \
    printf 'root:x:0:\nscreenproxy:x:10001:\n' > /rootfs/etc/group; \
    chmod 1777 /rootfs/tmp

FROM scratch
ARG VERSION
LABEL org.opencontainers.image.title="screenproxy" \
      org.opencontainers.image.description="A screening reverse proxy for HTTP: blocks command injection, SQL injection and server-script uploads, forwards the rest" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.vendor="screenproxy developers" \
      org.opencontainers.image.authors="screenproxy developers <maintainers@screenproxy.example.org>"
COPY --from=build /rootfs/ /
USER 10001:10001
ENV SCREENPROXY_PORT=9000 \
    SCREENPROXY_BACKEND=http://127.0.0.1:8000 \
    TMPDIR=/tmp
VOLUME /tmp
EXPOSE 9000
# The same options as the package's unit gives (/etc/default/screenproxy names the same
# variables); arguments after the image name are added behind them. The shell is replaced by the
# proxy (exec), so tini's child is the proxy itself.
ENTRYPOINT ["/usr/bin/tini", "--", "/bin/sh", "-c", "exec /usr/sbin/screenproxy -port \"$SCREENPROXY_PORT\" -backend \"$SCREENPROXY_BACKEND\" \"$@\"", "screenproxy"]
