# Two commands for a new user: `make demo` and `make test`. Each installs
# the Debian packages it needs when they are missing (only when run as
# root; a ready machine installs nothing), configures, builds what it needs
# and runs. `make demo` builds only the library and the tool.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)

# The library and the krelsub tool.
BUILD_PACKAGES = cmake ninja-build g++ pkg-config libxml2-dev
# The test suite, on top of those.
TEST_PACKAGES = libgtest-dev libgmock-dev
# krelsub bridge, built when these are found (so `make demo` needs none of
# them) and tested by `make test`: MQTT and the Sparkplug B payloads, a real
# mosquitto (started by the tests on loopback, never as a service) and a
# consumer on Node.js whose npm packages the build installs into
# $(BUILD_DIR)/bridge-consumer. npm may come from elsewhere than its Debian
# package: a working npm command is enough.
BRIDGE_PACKAGES = libmosquitto-dev libprotobuf-c-dev protobuf-c-compiler mosquitto nodejs \
                  openssl
# The benchmarks, on top of the build's.
BENCH_PACKAGES = libbenchmark-dev
# Peers that only the benchmarks compare against: `make bench` installs
# them when missing; without them their rows are skipped.
PEER_PACKAGES = libzmq3-dev liblmdb-dev libsqlite3-dev

SANITIZE_DIR ?= build-sanitize
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer

# The thread sanitizer and libFuzzer builds use clang 14 from Debian (the
# runtimes are in libclang-rt-14-dev, which clang-14 only recommends).
CLANG_PACKAGES = clang-14 libclang-rt-14-dev
CLANG_CC ?= clang-14
CLANG_CXX ?= clang++-14
TSAN_DIR ?= build-tsan
TSAN_FLAGS = -fsanitize=thread
FUZZ_DIR ?= build-fuzz
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
             -fno-omit-frame-pointer
# Seconds each fuzz target runs: a few in `make test`, longer in `make fuzz`.
FUZZ_SMOKE_SECONDS ?= 3
FUZZ_SECONDS ?= 120

# Sanitizer reports go to files in a folder of the build, whichever process
# (test, child, tool) made them; any report there fails the run, so one
# from a child whose exit status nobody checks is not lost. A file that
# only lists the leak suppressions a test asked for is no report.
sanitizer_env = ASAN_OPTIONS=log_path=$(abspath $(1))/reports/asan \
                UBSAN_OPTIONS=log_path=$(abspath $(1))/reports/ubsan:print_stacktrace=1 \
                TSAN_OPTIONS=log_path=$(abspath $(1))/reports/tsan
fresh_reports = rm -rf $(1)/reports && mkdir -p $(1)/reports
report_marks = 'ERROR: |runtime error|WARNING: ThreadSanitizer'
check_reports = @found=$$(grep -l -E $(report_marks) $(1)/reports/* 2>/dev/null); \
	if [ -n "$$found" ]; then \
	  for f in $$found; do echo "== $$f"; cat "$$f"; done; \
	  echo "sanitizer reports in $(1)/reports"; exit 1; \
	else echo "$(1): no sanitizer reports"; fi

CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all build-deps test-deps bench-deps peer-deps clang-deps build test demo bench \
        bench-build sanitize tsan fuzz-build fuzz install clean

all: build

# $(call ensure,PACKAGES,WHAT): installs the missing ones as root; any
# other user is told which are missing and stopped.
# $(call ensure_optional,PACKAGES,WHAT): the same for what may be missing:
# any other user is told, and goes on without it.
ensure = $(call install_missing,$(1),$(2),)
ensure_optional = $(call install_missing,$(1),$(2),optional)

# $(call install_missing,PACKAGES,WHAT,OPTIONAL): the two above; a
# non-empty OPTIONAL lets a user who is not root go on.
define install_missing
	@missing=""; \
	for p in $(1); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing for $(2):$$missing"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -q && apt-get install -y -q --no-install-recommends $$missing; \
	  else \
	    echo "missing Debian packages for $(2):$$missing (run as root to install them$(if $(3),; they are skipped))"; \
	    $(if $(3),true,exit 1); \
	  fi; \
	fi
endef

build-deps:
	$(call ensure,$(BUILD_PACKAGES),the build)

# After build-deps, so that two installs never run at once.
test-deps: build-deps
	$(call ensure,$(TEST_PACKAGES) $(BRIDGE_PACKAGES),the tests)
	$(if $(shell command -v npm),,$(call ensure,npm,the bridge tests))
	$(call ensure_optional,$(BENCH_PACKAGES),the benchmarks' smoke runs)

bench-deps: build-deps
	$(call ensure,$(BENCH_PACKAGES),the benchmarks)

# Without clang there is no fuzzing and no thread sanitizer run.
clang-deps: test-deps
	$(call ensure,$(CLANG_PACKAGES),the fuzz targets and the thread sanitizer)

# Not being root is no failure here: the peers are optional.
peer-deps: bench-deps
	$(call ensure_optional,$(PEER_PACKAGES),the peers)

# The library and the tool only.
demo: build-deps
	@[ -f $(BUILD_DIR)/build.ninja ] || $(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target krelsub
	$(BUILD_DIR)/krelsub demo

# Configures again, so that packages installed since the last configure
# (GoogleTest after a `make demo`) are found.
build: test-deps
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build fuzz-build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS)
	KREL_FUZZ_SECONDS=$(FUZZ_SMOKE_SECONDS) \
	  ctest --test-dir $(FUZZ_DIR) -L fuzz --output-on-failure --no-tests=error -j $(JOBS)

# The benchmarks built, not run (CI builds them so that they keep compiling).
bench-build: bench-deps
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every benchmark in turn through `krelsub bench`: each prints its peer
# beside it, then one table of every figure, a JSON document and charts.
bench: peer-deps bench-build
	$(BUILD_DIR)/krelsub bench --json $(BUILD_DIR)/bench.json --plot $(BUILD_DIR)/bench-plots

# The whole suite and the demo again, built with AddressSanitizer and UBSan
# (CI runs it after `make test`), but for the tests labelled
# third-party-crashes (tests/CMakeLists.txt says which and why).
sanitize: test-deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKREL_BUILD_BENCH=OFF \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_C_FLAGS="$(SANITIZE_FLAGS)"
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	$(call fresh_reports,$(SANITIZE_DIR))
	$(call sanitizer_env,$(SANITIZE_DIR)) ctest --test-dir $(SANITIZE_DIR) --output-on-failure \
	  --no-tests=error -j $(JOBS) -LE third-party-crashes
	$(call sanitizer_env,$(SANITIZE_DIR)) $(SANITIZE_DIR)/krelsub demo
	$(call check_reports,$(SANITIZE_DIR))

# The suite under ThreadSanitizer, built with clang (GCC 12's does not see
# the robust mutexes' timed waits). The tests labelled mutex-handover hand a
# mutex between owners on purpose (tests/CMakeLists.txt says which and
# why), which this sanitizer cannot follow: they are left out of this run,
# and run in every other.
tsan: clang-deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKREL_BUILD_BENCH=OFF \
	  -DCMAKE_C_COMPILER=$(CLANG_CC) -DCMAKE_CXX_COMPILER=$(CLANG_CXX) \
	  -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_C_FLAGS="$(TSAN_FLAGS)"
	cmake --build $(TSAN_DIR) -j $(JOBS)
	$(call fresh_reports,$(TSAN_DIR))
	$(call sanitizer_env,$(TSAN_DIR)) ctest --test-dir $(TSAN_DIR) --output-on-failure \
	  --no-tests=error -j $(JOBS) -LE mutex-handover
	$(call check_reports,$(TSAN_DIR))

# The libFuzzer programs (fuzz/), built with clang, AddressSanitizer and
# UBSan; only they are built in this folder.
fuzz-build: clang-deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKREL_BUILD_BENCH=OFF \
	  -DKREL_FUZZ=ON -DCMAKE_C_COMPILER=$(CLANG_CC) -DCMAKE_CXX_COMPILER=$(CLANG_CXX) \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)"
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target krel_fuzzers

# Every fuzz target for FUZZ_SECONDS (default 120) each, side by side.
fuzz: fuzz-build
	KREL_FUZZ_SECONDS=$(FUZZ_SECONDS) \
	  ctest --test-dir $(FUZZ_DIR) -L fuzz --output-on-failure --no-tests=error -j $(JOBS)

# The library, its header, krelsub, its manual page, a pkg-config file and a
# CMake package under PREFIX (default /usr/local).
PREFIX ?= /usr/local
install: build-deps
	@[ -f $(BUILD_DIR)/build.ninja ] || $(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target KrelSubAPI krelsub
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR)
