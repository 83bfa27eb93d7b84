# Quick start: `make run` builds and starts the daemon, `make test` builds with sanitizers and runs every test.
# `make tsan` runs every test under ThreadSanitizer; `make fuzz FUZZ_SECONDS=n` runs each fuzz target for n s.
# `make bench-smoke` builds Release with tests and benchmarks and runs every benchmark once, briefly.
RELEASE_DIR := build/release
DEBUG_DIR   := build/debug
TSAN_DIR    := build/tsan
FUZZ_DIR    := build/fuzz
BENCH_DIR   := build/bench
FUZZ_SECONDS ?= 20
JOBS        ?= $(shell nproc)
# ThreadSanitizer slows every program several times over: half as many tests at once keeps
# the suite's own time limits meaningful.
TSAN_TEST_JOBS ?= $(shell echo $$(( ($(JOBS) + 1) / 2 )))

.PHONY: run test deps release debug tsan fuzz fuzz-build bench-smoke clean

deps:
	@scripts/install-deps

release: deps
	@scripts/configure $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DQW_TESTS=OFF -DQW_BENCH=OFF
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	@exec $(RELEASE_DIR)/quillwing

debug: deps
	@scripts/configure $(DEBUG_DIR) -DCMAKE_BUILD_TYPE=Debug -DQW_SANITIZE=ON
	@cmake --build $(DEBUG_DIR) -j $(JOBS)

test: debug
	@cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The whole suite under ThreadSanitizer (g++), in a build of its own.
tsan: deps
	@scripts/configure $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DQW_TSAN=ON -DQW_BENCH=OFF
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@cd $(TSAN_DIR) && TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --output-on-failure -j $(TSAN_TEST_JOBS) --timeout 600

# Each libFuzzer target (clang, ASan+UBSan) over its seed corpus for FUZZ_SECONDS seconds.
fuzz-build: deps
	@CC=clang CXX=clang++ scripts/configure $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQW_FUZZ=ON
	@cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	@scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

# Every benchmark in its short mode (a few iterations; figures meaningless), in the Release
# configuration with tests and benchmarks: proves that each still builds, starts and exits 0.
bench-smoke: deps
	@JOBS=$(JOBS) scripts/run-benchmarks $(BENCH_DIR)

clean:
	rm -rf build
