# Facade over CMake presets, the test runners and the benchmarks. See README.md.
SHELL := /bin/bash
PRESET ?= release
BUILD_DIR := build/$(PRESET)
PYTHON := /usr/bin/python3
ARGS ?=
# The container image `make image` builds (Containerfile; deploy/kubernetes names it).
IMAGE ?= localhost/screenproxy:0.1.0
# Profile-guided optimisation of the release build (scripts/pgo-train.sh); PGO=0 skips it.
PGO ?= 1
# Length of `make soak` (mixed and misbehaving traffic, memory and descriptors watched).
SOAK_SECONDS ?= 600
# The sanitizers' quarantine keeps freed memory resident, so the sanitized soak watches for
# memory errors and leaves the resident size alone.
SOAK_ARGS ?= $(if $(filter asan,$(PRESET)),--rss-growth-mib 1024,)

.PHONY: deps configure build run test format-check unit e2e fuzz-smoke fuzz soak test-asan bench bench-micro clean \
	package test-package kit demo image test-image

deps:
	@bash scripts/install-deps.sh

configure: deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake --preset $(PRESET) >/dev/null

build: configure
ifeq ($(PRESET)-$(PGO),release-1)
	bash scripts/pgo-train.sh
endif
	cmake --build --preset $(PRESET) -j2

run: build
	./$(BUILD_DIR)/screenproxy $(ARGS)

unit: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

e2e: build
	SCREENPROXY_BIN=$(abspath $(BUILD_DIR)/screenproxy) $(PYTHON) -m pytest -q tests/e2e

fuzz-smoke: deps
	bash tests/fuzz/run.sh smoke

fuzz: deps
	bash tests/fuzz/run.sh long

soak: build
	$(PYTHON) tests/soak/soak.py --binary $(BUILD_DIR)/screenproxy --seconds $(SOAK_SECONDS) $(SOAK_ARGS)

# The C++ sources as clang-format (.clang-format) writes them.
format-check:
	git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' | xargs clang-format --dry-run -Werror

test: build
	$(MAKE) --no-print-directory format-check
	$(MAKE) --no-print-directory unit PRESET=$(PRESET)
	$(MAKE) --no-print-directory e2e PRESET=$(PRESET)
	@echo "end-to-end tests again with one event loop (asio's unlocked mode)"
	SCREENPROXY_LOOPS=1 $(MAKE) --no-print-directory e2e PRESET=$(PRESET)
	$(MAKE) --no-print-directory fuzz-smoke
	$(MAKE) --no-print-directory kit PRESET=$(PRESET) PGO=0
	@echo "a short soak: mixed and misbehaving traffic for 30 s"
	$(PYTHON) tests/soak/soak.py --binary $(BUILD_DIR)/screenproxy --seconds 30 --cycle 10

test-asan:
	$(MAKE) --no-print-directory unit PRESET=asan
	SCREENPROXY_SANITIZED=1 $(MAKE) --no-print-directory e2e PRESET=asan

# The Debian package: $(BUILD_DIR)/package/screenproxy_VERSION_ARCH.deb (cmake/package.cmake).
package: build
	cmake --build --preset $(PRESET) -j2 --target package_files
	cd $(BUILD_DIR) && cpack --config CPackConfig.cmake
	lintian --fail-on error,warning $(BUILD_DIR)/package/*.deb

# The kit agrees with itself: manual page, usage text, README tables, unit, settings, package.
kit: package
	SCREENPROXY_BIN=$(abspath $(BUILD_DIR)/screenproxy) \
	  SCREENPROXY_DEB=$$(ls $(abspath $(BUILD_DIR))/package/screenproxy_*.deb) \
	  $(PYTHON) -m pytest -q tests/package

# A tour of passed and blocked requests through the proxy, with the log lines each produced.
demo: build
	$(PYTHON) demo/tour.py $(BUILD_DIR)/screenproxy

# Boots a fresh Debian root under systemd (systemd-nspawn), installs an older build of the
# package, serves over https and HTTP/2 under the unit's hardening, then upgrades to this package
# with a request in flight: no connection refused, the new binary serving (debootstrap once, then
# from a cached copy; needs Debian's mirror).
test-package: package
	bash tests/package/install_test.sh $(BUILD_DIR)/package

# The container image $(IMAGE), built from Containerfile with podman (scripts/build-image.sh).
# Compiles the proxy inside the build stage (6-8 minutes); not part of `make test`.
image: deps
	bash scripts/build-image.sh $(IMAGE)

# The image built and run with podman: over TLS to a backend verified through the image's CA
# bundle (a test CA added to it), a pass, a block, a capture file on its tmpfs, a stop by SIGTERM
# through tini; without the test CA the backend is refused, with SSL_CERT_FILE naming it passed.
test-image: deps
	bash tests/package/image_test.sh $(IMAGE)

bench-micro: build
	for b in $(BUILD_DIR)/*_bench; do $$b; done

bench: build
	bash bench/run.sh

clean:
	rm -rf build
