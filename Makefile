# Developer entry points. `make test` is what CI runs (.ci/run); `make run` starts the service;
# `make demo` shows it working on loopback alone; `make tools` builds the tools; `make package`
# builds the two .deb packages.

SHELL := bash

BUILD       ?= build
ASAN_BUILD  ?= build-asan
FUZZ_BUILD  ?= build-fuzz
JOBS        ?= 2
CONFIG      ?= config/tarnwell.toml
# Release (-O2, no debug info) compiles about a third faster than RelWithDebInfo; set
# BUILD_TYPE=RelWithDebInfo for a debuggable build.
BUILD_TYPE  ?= Release
# Unity builds compile the service, tools and tests in batches of sources: about half the build
# time, at the cost of rebuilding a whole batch when one file changes (UNITY=OFF for file by file).
UNITY       ?= ON
# The core library is built with a profile of the decoder over synthetic traffic, which the build
# trains itself (scripts/pgo-profile, about a minute, again whenever the library changes): about
# 10% more frames per second. PGO=OFF builds without, for quick edit-and-test rounds.
PGO         ?= ON
# `make install` puts the programs and the operator's files under PREFIX (staged under DESTDIR
# when set); `make package` builds the .deb, always for /usr.
PREFIX      ?= /usr/local
DESTDIR     ?=
FUZZ_SECONDS      ?= 30
FUZZ_LONG_SECONDS ?= 600
CTEST_FLAGS ?= --output-on-failure -j$(JOBS)

# What `make run` and `make demo` build: only the programs they start (and, with PGO, the two
# the profile's training runs), not the test suite, so a fresh clone shows its first event after
# a few minutes of building instead of a quarter of an hour.
RUN_PROGRAMS  := tarnwell-translator
# tarnwell-journal reads the demo's journal (the demo prints how).
DEMO_PROGRAMS := tarnwell-translator tarnwell-replay tarnwell-tail tarnwell-journal
# `make tools`: every operator's and developer's tool, in build/tools/<name>/<name>.
TOOL_PROGRAMS := tarnwell-tail tarnwell-journal tarnwell-replay tarnwell-synth tarnwell-decode

.PHONY: all deps test-deps configure build test unit-tests asan-tests fuzz-build fuzz-smoke fuzz bench run \
        demo demo-cluster tools install package clean distclean

all: build

deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --tests

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_UNITY_BUILD=$(UNITY) \
	  -DTARNWELL_PGO=$(PGO)

build: configure
	ninja -C $(BUILD) -j$(JOBS)

test: unit-tests asan-tests fuzz-smoke

unit-tests: build test-deps
	ctest --test-dir $(BUILD) $(CTEST_FLAGS)

# The suite once more under AddressSanitizer and UndefinedBehaviorSanitizer. Unoptimised with
# line tables only: the Asio-heavy sources then compile in about half the time, and the tests
# are light enough not to notice.
asan-tests: test-deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DTARNWELL_SANITIZE=ON -DTARNWELL_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O0" \
	  -DCMAKE_UNITY_BUILD=$(UNITY)
	ninja -C $(ASAN_BUILD) -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) $(CTEST_FLAGS)

fuzz-build: deps
	CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DTARNWELL_CORE_ONLY=ON -DTARNWELL_FUZZ=ON -DTARNWELL_BENCH=OFF
	ninja -C $(FUZZ_BUILD) -j$(JOBS) fuzz/all

# Runs every fuzz_* target side by side for FUZZ_SECONDS (scripts/fuzz-run says where inputs and
# crashes go).
fuzz-smoke: fuzz-build
	scripts/fuzz-run $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz:
	$(MAKE) fuzz-smoke FUZZ_SECONDS=$(FUZZ_LONG_SECONDS)

bench: build
	@if [ -x $(BUILD)/bench/tarnwell-bench ]; then $(BUILD)/bench/tarnwell-bench; \
	else echo "bench: no benchmarks built"; fi

run: configure
	ninja -C $(BUILD) -j$(JOBS) $(RUN_PROGRAMS)
	scripts/run $(BUILD) $(CONFIG)

install: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_UNITY_BUILD=$(UNITY) \
	  -DTARNWELL_PGO=$(PGO) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	ninja -C $(BUILD) -j$(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

package: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_UNITY_BUILD=$(UNITY) \
	  -DTARNWELL_PGO=$(PGO) -DCMAKE_INSTALL_PREFIX=/usr
	ninja -C $(BUILD) -j$(JOBS) package

# Loopback only: a synthetic relay, the translator and tarnwell-tail (scripts/demo; Ctrl-C stops).
demo: configure
	ninja -C $(BUILD) -j$(JOBS) $(DEMO_PROGRAMS)
	scripts/demo $(BUILD)

# Loopback only: three NATS nodes, a synthetic relay, an ingest and two edges; a client moves
# from one edge to the other (scripts/cluster-demo; Ctrl-C stops). Needs nats-server.
demo-cluster: configure
	ninja -C $(BUILD) -j$(JOBS) $(DEMO_PROGRAMS)
	scripts/cluster-demo $(BUILD)

tools: configure
	ninja -C $(BUILD) -j$(JOBS) $(TOOL_PROGRAMS)
	@for t in $(TOOL_PROGRAMS); do echo "tools: $(BUILD)/tools/$$t/$$t"; done

# Build output only: var/ (make run's cursor and socket, the demo's journal) stays.
clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
	@if [ -d var ]; then echo "clean: var/ (cursor, socket, demo journal) kept; make distclean removes it too"; fi

# Everything clean removes, and var/: the next `make run` starts at the relay's live head.
distclean: clean
	rm -rf var
