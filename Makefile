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

CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all build-deps test-deps bench-deps peer-deps build test demo bench bench-build \
        sanitize install clean

all: build

# $(call ensure,PACKAGES,WHAT): installs the missing ones as root; any
# other user is told which are missing and stopped.
define ensure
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
	    echo "missing Debian packages for $(2):$$missing (run as root to install them)"; exit 1; \
	  fi; \
	fi
endef

# $(call ensure_optional,PACKAGES,WHAT): the same for what may be missing:
# any other user is told, and goes on without it.
define ensure_optional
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
	    echo "missing Debian packages for $(2):$$missing (run as root to install them; they are skipped)"; \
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

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS)

# The benchmarks built, not run (CI builds them so that they keep compiling).
bench-build: bench-deps
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every benchmark in turn through `krelsub bench`: each prints its peer
# beside it, then one table of every figure, a JSON document and charts.
bench: peer-deps bench-build
	$(BUILD_DIR)/krelsub bench --json $(BUILD_DIR)/bench.json --plot $(BUILD_DIR)/bench-plots

# The whole suite again, built with AddressSanitizer and UBSan (CI runs it
# after `make test`).
sanitize: test-deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_C_FLAGS="$(SANITIZE_FLAGS)"
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure --no-tests=error -j $(JOBS)

# The library, its header, krelsub, its manual page, a pkg-config file and a
# CMake package under PREFIX (default /usr/local).
PREFIX ?= /usr/local
install: build-deps
	@[ -f $(BUILD_DIR)/build.ninja ] || $(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target KrelSubAPI krelsub
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
