# Entry points for people and CI. Every target installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all deps test-deps build run test test-asan test-tsan fuzz fuzz-ci bench clean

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

test: test-deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, and
# under ThreadSanitizer, built with clang in build dirs of their own.
test-asan:
	@scripts/install-deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERITH_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan:
	@scripts/install-deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERITH_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS)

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

# The cipher benchmark against bare EVP calls; prints medians and ratios.
bench:
	@scripts/install-deps.sh bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZERITH_BUILD_BENCHMARKS=ON -DZERITH_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target cipher_bench
	./build-bench/cipher_bench $(ARGS)

clean:
	rm -rf $(BUILD_DIR) build-fuzz build-bench build-asan build-tsan
