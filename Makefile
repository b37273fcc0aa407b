# make test   set up (Debian packages, .venv), build, run the C++ and Python tests
# make build  set up and build the C++ libraries and tests
# make test-sanitize  the C++ unit tests under AddressSanitizer and UBSan
# make test-cpp-scalar  the C++ tests again with every SIMD kernel in its scalar form
# make bench  build and run the Google Benchmark programs
# make demo   set up, install the module into .venv, run examples/quickstart.py
# make bench-peers  Quivra beside tantivy, bm25s, SQLite FTS5, hnswlib, duckdb, faiss and pyarrow
#             (peers in .venv-bench; PEERS_ARGS passes options to bench/python/bench_peers.py,
#             e.g. PEERS_ARGS="--scale 1m" for the full set at 1,000,000 documents,
#             PEERS_ARGS="--corpus dense-adds" for the table filled by adds alone;
#             PEERS_BASE=<commit> also builds the module of that commit and runs every Quivra
#             job with it too, its figures beside this tree's)
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build/release
ASAN_BUILD := build/sanitize
BENCH_BUILD := build/bench
JOBS ?= $(shell nproc)
# The test builds treat compiler warnings as errors, as CI does; WERROR=OFF
# builds with a compiler that warns about something new.
WERROR ?= ON
CMAKE := $(VENV)/bin/cmake
CMAKE_COMMON := -G Ninja -DPython3_EXECUTABLE=$(abspath $(PY)) -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja)
CTEST := $(VENV)/bin/ctest --output-on-failure -j $(JOBS) --no-tests=error

.PHONY: all bootstrap build test test-cpp test-cpp-scalar test-python test-sanitize install-python bench bench-peers demo clean

all: build

bootstrap:
	@bash scripts/bootstrap.sh

build: bootstrap
	@echo "==> configuring and building C++ ($(BUILD))"
	@$(CMAKE) -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIVRA_WERROR=$(WERROR) >/dev/null
	@$(CMAKE) --build $(BUILD) -j $(JOBS)

test-cpp: build
	@echo "==> running C++ tests"
	@$(CTEST) --test-dir $(BUILD)

# QUIVRA_SIMD=scalar fills the kernel table with the scalar forms only; every
# form gives the same bits, so the whole suite must pass unchanged.
test-cpp-scalar: build
	@echo "==> running C++ tests with QUIVRA_SIMD=scalar"
	@QUIVRA_SIMD=scalar $(CTEST) --test-dir $(BUILD)

install-python: bootstrap
	@echo "==> building and installing the _quivra_sdk module into $(VENV)"
	@$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .

test-python: build install-python
	@echo "==> running Python tests"
	@QUIVRA_SEGMENT_FIXTURE=$(abspath $(BUILD))/tests/storage/quivra_write_segment_fixture \
		QUIVRA_PROBE_DIR=$(abspath $(BUILD))/tests/python $(PY) -X dev -m pytest -q tests/python

test: test-cpp test-python

test-sanitize: bootstrap
	@echo "==> building C++ tests with AddressSanitizer and UBSan ($(ASAN_BUILD))"
	@$(CMAKE) -S . -B $(ASAN_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQUIVRA_SANITIZE=ON -DQUIVRA_WERROR=$(WERROR) >/dev/null
	@$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	@echo "==> running C++ tests under the sanitizers"
	@ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		$(CTEST) --test-dir $(ASAN_BUILD)

bench: bootstrap
	@$(CMAKE) -S . -B $(BENCH_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQUIVRA_BUILD_BENCH=ON -DQUIVRA_BUILD_TESTS=OFF >/dev/null
	@$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench/bench_*; do echo "==> $$b"; $$b; done

# The peers go into a virtual environment of their own, never into .venv; the
# module joins them as a wheel built from this tree.
BENCH_VENV := .venv-bench
# The module of PEERS_BASE, built once per commit from a copy of its files;
# it finds the Arrow libraries it links beside it, as in a site-packages.
ifneq ($(PEERS_BASE),)
BASE_REV := $(shell git rev-parse --short=12 '$(PEERS_BASE)^{commit}')
BASE_DIR := $(CURDIR)/build/base-$(BASE_REV)
PEERS_BASE_ARGS := --base-module $(BASE_DIR)/module
endif
bench-peers: bootstrap
	@echo "==> building the C++ benchmark programs the comparison reads ($(BENCH_BUILD))"
	@$(CMAKE) -S . -B $(BENCH_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQUIVRA_BUILD_BENCH=ON -DQUIVRA_BUILD_TESTS=OFF >/dev/null
	@$(CMAKE) --build $(BENCH_BUILD) -j $(JOBS) --target bench_vector_turboquant bench_storage_segment bench_runtime_exact_scan
	@echo "==> peer libraries into $(BENCH_VENV) (bench/python/requirements-bench.txt)"
	@test -x $(BENCH_VENV)/bin/python || $(PY) -m venv $(BENCH_VENV)
	@$(BENCH_VENV)/bin/python -m pip install -q --disable-pip-version-check -r bench/python/requirements-bench.txt
	@echo "==> building the _quivra_sdk wheel and installing it into $(BENCH_VENV)"
	@rm -rf build/wheels
	@$(PY) -m pip wheel -q --disable-pip-version-check --no-deps --no-build-isolation -w build/wheels .
	@$(BENCH_VENV)/bin/python -m pip install -q --disable-pip-version-check --no-deps --force-reinstall build/wheels/quivra-*.whl
ifneq ($(PEERS_BASE),)
	@test -n "$(BASE_REV)" || { echo "PEERS_BASE=$(PEERS_BASE) names no commit"; exit 1; }
	@if [ ! -f $(BASE_DIR)/module/.built ]; then \
		echo "==> building the _quivra_sdk wheel of $(BASE_REV) ($(BASE_DIR))"; \
		rm -rf $(BASE_DIR) && mkdir -p $(BASE_DIR)/src && \
		git archive $(BASE_REV) | tar -x -C $(BASE_DIR)/src && \
		(cd $(BASE_DIR)/src && CMAKE_BUILD_PARALLEL_LEVEL=$${CMAKE_BUILD_PARALLEL_LEVEL:-$(JOBS)} \
			$(abspath $(PY)) -m pip wheel -q --disable-pip-version-check --no-deps \
			--no-build-isolation -w $(BASE_DIR)/wheels .) && \
		$(BENCH_VENV)/bin/python -m pip install -q --disable-pip-version-check --no-deps \
			--target $(BASE_DIR)/module $(BASE_DIR)/wheels/quivra-*.whl && \
		ln -s "$$($(BENCH_VENV)/bin/python -c 'import os, pyarrow; print(os.path.dirname(pyarrow.__file__))')" \
			$(BASE_DIR)/module/pyarrow && \
		rm -rf $(BASE_DIR)/src && touch $(BASE_DIR)/module/.built; \
	fi
endif
	@$(BENCH_VENV)/bin/python bench/python/bench_peers.py $(PEERS_ARGS) $(PEERS_BASE_ARGS)

demo: install-python
	@echo "==> running examples/quickstart.py"
	@$(PY) examples/quickstart.py

clean:
	rm -rf build
