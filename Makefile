# Thin wrapper over CMake and CTest. `make test` builds everything and runs the whole suite;
# `make demo` builds the library and the two-channel demo alone and runs it; `make bench` builds and runs the benchmark
# (BENCH_ARGS passes options, e.g. BENCH_ARGS=--soak=10). `make package` builds the Debian
# packages into $(BUILD)/ (cmake/packaging.cmake); `make docs` writes the reference HTML of the
# header to $(BUILD)/docs/html, and fails on any Doxygen warning.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test demo bench package docs clean

all: build

# Installs cmake, g++ and GoogleTest with apt-get when they are missing.
deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DNORV_WERROR=ON

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The 30 s heartbeat test (label `slow`) has a high COST, so that ctest starts it first and it
# runs beside the rest of the suite. It waits more than it works: one slot more than JOBS keeps
# every CPU busy with the rest meanwhile.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $$(( $(JOBS) + 1 ))

# The library and the demo alone: a first try needs none of the tests.
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target norv_demo
	$(BUILD)/examples/norv_demo

bench: build
	$(BUILD)/bench/norv_bench $(BENCH_ARGS)

# dpkg-shlibdeps (dpkg-dev) and file give the packages their library dependencies.
package: build
	@bash scripts/install-deps.sh dpkg-dev file
	rm -f $(BUILD)/*.deb
	cmake --build $(BUILD) --target package
	@ls -1 $(BUILD)/*.deb

docs: deps $(BUILD)/CMakeCache.txt
	@bash scripts/install-deps.sh doxygen
	cmake --build $(BUILD) --target docs

clean:
	rm -rf $(BUILD)
