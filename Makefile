# Thin wrapper: every target does the set-up it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
export CCACHE_DIR ?= $(HOME)/.cache/tovimar-ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_MAXSIZE ?= 5G
# The phases of one make run (set-up, interface, configure, build, tests) are
# timed into this file; `make test` prints them at its end (scripts/phase.sh).
export TOVIMAR_PHASE_LOG ?= $(abspath $(BUILD))/phase-times.tsv
export TOVIMAR_PHASE_RUN := $(shell date +%s.%N)
PHASE := bash scripts/phase.sh

.PHONY: setup configure build run test bench fuzz tsan clean

setup:
	@bash scripts/setup

configure: setup
	@$(PHASE) "interface build" bash scripts/build-ui
	@$(PHASE) configure cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	@$(PHASE) "C++ build" cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/Tovimar $(ARGS)

test: build
	@bash scripts/test $(BUILD)

bench: setup
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIMAR_BUILD_BENCH=ON -DTOVIMAR_BUILD_TESTS=OFF
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@failed=0; ran=0; \
	for b in $(BUILD)-bench/bench/bench_*; do \
	  [ -f "$$b" ] && [ -x "$$b" ] || continue; \
	  ran=$$((ran + 1)); \
	  "$$b" || { echo "$$b failed" >&2; failed=$$((failed + 1)); }; \
	done; \
	if [ "$$ran" -eq 0 ]; then echo "no benchmark programs were built" >&2; exit 1; fi; \
	if [ "$$failed" -ne 0 ]; then echo "$$failed of $$ran benchmark programs failed" >&2; exit 1; fi

# The readers of outside bytes under libFuzzer (clang), FUZZ_SECONDS each (default 10).
FUZZ_SECONDS ?= 10
fuzz: setup
	@cmake -S fuzz -B $(BUILD)-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DFUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS)
	@ctest --test-dir $(BUILD)-fuzz -L fuzz -j $(JOBS) --output-on-failure

# The HTTP server's tests under ThreadSanitizer, in a build folder of its own
# (not part of `make test`); any report of a data race fails the run.
tsan: setup
	@bash scripts/build-ui
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVIMAR_TSAN=ON -DTOVIMAR_BUILD_SHELL=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1 -g" -DCMAKE_C_FLAGS="-fsanitize=thread -O1 -g" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target test_net_tsan
	@TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir $(BUILD)-tsan -L tsan -j 2 --output-on-failure

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-tsan
