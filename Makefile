# Two commands for a new user: `make demo` and `make test`. Each installs
# the Debian packages the build needs when they are missing (only when run
# as root; a ready machine installs nothing), configures, builds and runs.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
DEBIAN_PACKAGES = cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev \
                  libbenchmark-dev libxml2-dev libsqlite3-dev

# Peers that only the benchmarks compare against: `make bench` installs
# them when missing; without them their rows are skipped.
PEER_PACKAGES = libzmq3-dev liblmdb-dev libsqlite3-dev

# krelsub bridge, optional in the build (built when these are found), so
# `make demo` needs none of them; `make test` installs them. Its tests run
# a real mosquitto (started by the tests on loopback, never as a service)
# and a consumer on Node.js whose npm packages the build installs into
# $(BUILD_DIR)/bridge-consumer.
BRIDGE_PACKAGES = libmosquitto-dev libprotobuf-c-dev protobuf-c-compiler mosquitto nodejs npm

SANITIZE_DIR ?= build-sanitize
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer

.PHONY: all deps peer-deps bridge-deps configure build test demo bench sanitize clean

all: build

deps:
	@missing=""; \
	for p in $(DEBIAN_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -q && apt-get install -y -q --no-install-recommends $$missing; \
	  else \
	    echo "missing Debian packages:$$missing (run as root to install them)"; exit 1; \
	  fi; \
	fi

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Configures again after bridge-deps, so that a build folder configured
# before the bridge's packages were there builds the bridge now.
test: bridge-deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

demo: build
	$(BUILD_DIR)/krelsub demo

# After deps, so that two installs never run at once. Not being root is
# no failure here: the peers are optional.
peer-deps: deps
	@missing=""; \
	for p in $(PEER_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing peers:$$missing"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -q && apt-get install -y -q --no-install-recommends $$missing; \
	  else \
	    echo "missing peer packages:$$missing (run as root to install them; their benchmarks are skipped)"; \
	  fi; \
	fi

# After deps, for the same reason. npm may come from elsewhere than its
# Debian package: a working npm command is enough.
bridge-deps: deps
	@missing=""; \
	for p in $(BRIDGE_PACKAGES); do \
	  if [ $$p = npm ] && command -v npm >/dev/null 2>&1; then continue; fi; \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing the bridge's packages:$$missing"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -q && apt-get install -y -q --no-install-recommends $$missing; \
	  else \
	    echo "missing the bridge's packages:$$missing (run as root to install them)"; exit 1; \
	  fi; \
	fi

# Every benchmark in turn; each prints its peer beside it. Configures
# again first, so that peers installed since the last configure are used.
bench: peer-deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$(basename $$b)"; $$b || exit 1; done

# The whole suite again, built with AddressSanitizer and UBSan (CI runs it
# after `make test`).
sanitize: bridge-deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_C_FLAGS="$(SANITIZE_FLAGS)"
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
