# Thin wrapper: every target does the set-up it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
export CCACHE_DIR ?= $(HOME)/.cache/tovimar-ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_MAXSIZE ?= 5G

.PHONY: setup configure build run test bench clean

setup:
	@bash scripts/setup

configure: setup
	@bash scripts/build-ui
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/Tovimar $(ARGS)

test: build
	@bash scripts/test $(BUILD)

bench: setup
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIMAR_BUILD_BENCH=ON -DTOVIMAR_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@for b in $(BUILD)-bench/bench/bench_*; do [ -x "$$b" ] || continue; "$$b" || { echo "$$b failed" >&2; exit 1; }; done

clean:
	rm -rf $(BUILD) $(BUILD)-bench
