# Thin wrapper over CMake and CTest. `make test` builds everything and runs the whole suite;
# `make demo` builds and runs the two-channel demo; `make bench` builds and runs the benchmark
# (BENCH_ARGS passes options, e.g. BENCH_ARGS=--soak=10).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test demo bench clean

all: build

# Installs cmake, g++ and GoogleTest with apt-get when they are missing.
deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DNORV_WERROR=ON

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	$(BUILD)/examples/norv_demo

bench: build
	$(BUILD)/bench/norv_bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
