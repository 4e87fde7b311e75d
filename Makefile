# Entry points for people and CI. Every target installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all deps test-deps build run demo test soak test-asan test-tsan fuzz fuzz-ci image image-check bench \
	bench-cipher bench-proxy bench-h2 bench-slow-clients bench-slow-instance bench-streaming bench-sync clean

all: build

deps:
	@scripts/install-deps.sh

# The suite's browser test also needs Chromium, node and playwright-core.
test-deps:
	@scripts/install-deps.sh browser

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR)

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zerith-gateway

run: build
	./$(BUILD_DIR)/zerith-gateway $(ARGS)

# The whole system in a private network namespace: PostgreSQL, a Supabase REST
# stand-in, two instances and the gateway, with a walk-through of its requests.
demo: deps $(BUILD_DIR)/CMakeCache.txt
	env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BUILD_DIR) -j $(JOBS) --target zerith-demo
	tests/in-netns.sh ./$(BUILD_DIR)/zerith-demo

test: test-deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The load and fault test at full size: 200,000 requests at 64 connections
# through the real binary (the suite runs a short pass of it).
SOAK_REQUESTS ?= 200000
SOAK_CONNECTIONS ?= 64

soak: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zerith_tests
	ZERITH_SOAK_REQUESTS=$(SOAK_REQUESTS) ZERITH_SOAK_CONNECTIONS=$(SOAK_CONNECTIONS) \
		tests/in-netns.sh $(BUILD_DIR)/tests/zerith_tests --gtest_filter='Soak.*'

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, and
# under ThreadSanitizer, built with clang in build dirs of their own.
test-asan:
	@scripts/install-deps.sh fuzz browser
	CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERITH_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer's runtime sleeps 1 s in every process that exits (atexit_sleep_ms);
# the suite times the gateway's exit, so that sleep is switched off.
test-tsan:
	@scripts/install-deps.sh fuzz browser
	CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERITH_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp atexit_sleep_ms=0 $(TSAN_OPTIONS)" \
		ctest --output-on-failure -j $(JOBS)

# Fuzzing: each libFuzzer target for FUZZ_SECONDS under AddressSanitizer and
# UndefinedBehaviorSanitizer. Only the fuzz targets are built (clang).
FUZZ_SECONDS ?= 60

fuzz:
	@scripts/install-deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZERITH_BUILD_FUZZERS=ON -DZERITH_BUILD_TESTS=OFF \
		-DZERITH_SANITIZE= -DZERITH_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	cd build-fuzz && ctest -L fuzz --output-on-failure

# The short run for CI.
fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=20

# The container image (Containerfile), without any outside registry: a Debian
# 12 base made by mmdebstrap from the machine's own apt sources, taken in by
# podman once, and the binary of `make build` on it.
IMAGE ?= zerith-gateway:1.0
# The tag names the package set, so that a base made with fewer packages is not
# taken for this one.
IMAGE_BASE ?= localhost/zerith-gateway-base:bookworm-ssl3-boost181-nghttp2
IMAGE_SOURCES ?= $(wildcard /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)

image: build
	@scripts/install-deps.sh image
	@if ! podman image exists $(IMAGE_BASE); then \
	  echo "Making the Debian 12 base $(IMAGE_BASE) with mmdebstrap"; \
	  mmdebstrap --quiet --variant=essential --include=libssl3,libstdc++6,libboost-context1.81.0,libnghttp2-14,ca-certificates --format=tar \
	    bookworm - $(IMAGE_SOURCES) | podman import --quiet - $(IMAGE_BASE) >/dev/null || exit 1; \
	fi
	rm -rf $(BUILD_DIR)/image && mkdir -p $(BUILD_DIR)/image
	install -s -m 0755 $(BUILD_DIR)/zerith-gateway $(BUILD_DIR)/image/zerith-gateway
	podman build --quiet --pull=never --build-arg BASE=$(IMAGE_BASE) -f Containerfile -t $(IMAGE) $(BUILD_DIR)/image

# Starts the image in a private network namespace and waits for /livez on its
# admin listener (CI's image step). Where podman cannot run a container, it
# says why on one line and skips. The limits are lowered to what the caller
# has, since raising them (podman's default) needs CAP_SYS_RESOURCE; runc is
# tried where crun refuses the machine's cgroups.
image-check: SHELL := /bin/bash
image-check: build
	@scripts/install-deps.sh image
	@if ! why=$$(podman info 2>&1 >/dev/null); then \
	  echo "Image check skipped: podman cannot work on this machine: $$(echo "$$why" | tail -n 1)"; exit 0; \
	fi; \
	$(MAKE) --no-print-directory image || exit 1; \
	limit=$$(ulimit -Hn); [ "$$limit" = unlimited ] || [ "$$limit" -gt 4096 ] && limit=4096; \
	procs=$$(ulimit -Hu); [ "$$procs" = unlimited ] || [ "$$procs" -gt 4096 ] && procs=4096; \
	run="podman run --ulimit nofile=$$limit:$$limit --ulimit nproc=$$procs:$$procs"; \
	if ! why=$$($$run --rm --network none --entrypoint /bin/true $(IMAGE) 2>&1); then \
	  if command -v runc >/dev/null && $$run --runtime runc --rm --network none \
	      --entrypoint /bin/true $(IMAGE) >/dev/null 2>&1; then \
	    run="$$run --runtime runc"; \
	  else \
	    echo "Image check skipped: podman cannot run a container on this machine: $$(echo "$$why" | tail -n 1)"; \
	    exit 0; \
	  fi; \
	fi; \
	$$run --rm --network none --entrypoint /usr/local/bin/zerith-gateway $(IMAGE) --version || \
	  { echo "The gateway in $(IMAGE) does not start"; exit 1; }; \
	podman rm -f zerith-image-check >/dev/null 2>&1; \
	tests/in-netns.sh sh -c '\
	  $$0 -d --name zerith-image-check --network host $(IMAGE) >/dev/null || exit 1; \
	  for i in $$(seq 100); do \
	    if curl -fsS http://127.0.0.1:9901/livez >/dev/null 2>&1; then ok=1; break; fi; sleep 0.1; \
	  done; \
	  podman logs zerith-image-check; podman rm -f zerith-image-check >/dev/null; \
	  [ -n "$$ok" ] || { echo "The image did not answer /livez within 10 s"; exit 1; }; \
	  echo "The image $(IMAGE) answers /livez"' "$$run"

# Benchmarks (Release build in build-bench), none part of the test suite: the
# cipher against bare EVP calls; the gateway against nginx and HAProxy under
# wrk (plain and HTTPS) and under h2load (HTTP/2 over TLS, with the memory of
# idle HTTP/2 connections); with slow clients, beside a slow instance and
# streaming large and slow bodies; and the Supabase loads at 100,000 rows.
# All but the cipher run in a private network namespace and write their
# section of docs/benchmarks.md. `make bench` runs one benchmark after
# another, never two at once, and the proxy and HTTP/2 benchmarks twice: on
# every processor the caller may use, and pinned to the first
# PINNED_PROCESSORS of them (skipped when there are no more than that). Settings of each are
# environment variables (ROUNDS, DURATION, ...), listed at the top of its
# script.
PINNED_PROCESSORS ?= 2

bench:
	$(MAKE) bench-cipher
	$(MAKE) bench-proxy PROCESSORS=
	if [ "$$(nproc)" -gt "$(PINNED_PROCESSORS)" ]; then $(MAKE) bench-proxy PROCESSORS=$(PINNED_PROCESSORS); fi
	$(MAKE) bench-h2 PROCESSORS=
	if [ "$$(nproc)" -gt "$(PINNED_PROCESSORS)" ]; then $(MAKE) bench-h2 PROCESSORS=$(PINNED_PROCESSORS); fi
	$(MAKE) bench-slow-clients
	$(MAKE) bench-slow-instance
	$(MAKE) bench-streaming
	$(MAKE) bench-sync

build-bench/CMakeCache.txt:
	@scripts/install-deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZERITH_BUILD_BENCHMARKS=ON -DZERITH_BUILD_TESTS=OFF

bench-cipher: build-bench/CMakeCache.txt
	cmake --build build-bench -j $(JOBS) --target cipher_bench
	./build-bench/cipher_bench $(ARGS)

# On every processor the caller may use, or with PROCESSORS=N on the first N
# of them; each writes its own section of docs/benchmarks.md and its chart.
PROXY_RESULTS = build-bench/proxy-results$(if $(PROCESSORS),-pinned).tsv

bench-proxy: build-bench/CMakeCache.txt
	@scripts/install-deps.sh bench
	cmake --build build-bench -j $(JOBS) --target zerith-gateway
	bench/proxy/run.sh $(PROXY_RESULTS)
	bench/proxy/report.py $(PROXY_RESULTS) docs

# The same two ways; the memory of idle HTTP/2 connections in the same section.
H2_RESULTS = build-bench/h2-results$(if $(PROCESSORS),-pinned).tsv

bench-h2: build-bench/CMakeCache.txt
	@scripts/install-deps.sh bench
	cmake --build build-bench -j $(JOBS) --target zerith-gateway
	bench/h2/run.sh $(H2_RESULTS)
	bench/h2/report.py $(H2_RESULTS) docs

bench-slow-clients: build-bench/CMakeCache.txt
	@scripts/install-deps.sh bench
	cmake --build build-bench -j $(JOBS) --target zerith-gateway
	bench/slow_clients.py

bench-slow-instance: build-bench/CMakeCache.txt
	@scripts/install-deps.sh bench
	cmake --build build-bench -j $(JOBS) --target zerith-gateway
	bench/slow_instance.py

bench-streaming: build-bench/CMakeCache.txt
	@scripts/install-deps.sh bench
	cmake --build build-bench -j $(JOBS) --target zerith-gateway
	bench/streaming.py

# Runs in a private network namespace: the REST stand-in binds 127.0.0.1:443.
bench-sync: build-bench/CMakeCache.txt
	cmake --build build-bench -j $(JOBS) --target sync_bench
	tests/in-netns.sh ./build-bench/sync_bench --write docs/benchmarks.md $(ARGS)

clean:
	rm -rf $(BUILD_DIR) build-fuzz build-bench build-asan build-tsan
