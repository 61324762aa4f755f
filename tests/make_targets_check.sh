#!/usr/bin/env bash
# Each Makefile target installs and builds only what it needs: `make demo`
# neither installs the test or benchmark packages nor builds the tests or
# benchmarks (on a fresh clone that took a minute, and a missing benchmark
# package stopped a user who could not install it); `make test` installs the
# benchmark package for its smoke runs when it can, and goes on without it. Read from `make -n`, which runs nothing; the package
# lists are replaced by names no machine has, so that a recipe that checks
# them shows them.
#
# usage: make_targets_check.sh SOURCE_DIR
set -euo pipefail
# Run from a make (make test, make sanitize) this would inherit that make's
# flags and job server; the plans read here are those of a make of its own.
unset MAKEFLAGS MFLAGS MAKELEVEL
source_dir=$1
fail() { echo "make targets: $*" >&2; exit 1; }

plan() {
  make -n -C "$source_dir" BUILD_DIR=/nonexistent/build "$1" \
    BUILD_PACKAGES=krel-build-pkg TEST_PACKAGES=krel-test-pkg BENCH_PACKAGES=krel-bench-pkg \
    PEER_PACKAGES=krel-peer-pkg
}

# With the Makefile's own lists first: the packages a user met.
real_demo=$(make -n -C "$source_dir" BUILD_DIR=/nonexistent/build demo)
for package in libbenchmark-dev libgtest-dev libgmock-dev; do
  echo "$real_demo" | grep -q "$package" && fail "make demo checks $package"
done

demo=$(plan demo)
echo "$demo" | grep -q "krel-build-pkg" || fail "make demo does not check the build's packages"
for other in krel-test-pkg krel-bench-pkg krel-peer-pkg; do
  echo "$demo" | grep -q "$other" && fail "make demo checks $other"
done
echo "$demo" | grep -q -- "--build /nonexistent/build .*--target krelsub" \
  || fail "make demo builds more than the tool: $demo"
echo "$demo" | grep -q "krelsub demo" || fail "make demo does not run the demo"

test_plan=$(plan test)
echo "$test_plan" | grep -q "krel-test-pkg" || fail "make test does not check the test packages"
# The benchmarks' smoke runs are the suite's when their package is there:
# installed as root, and never a stop for anyone else. Each command of the
# plan on one line, its continuations joined.
bench_check=$(echo "$test_plan" | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' | grep "krel-bench-pkg" || true)
[ -n "$bench_check" ] || fail "make test does not offer the benchmarks' smoke runs"
echo "$bench_check" | grep -q "exit 1" && fail "make test stops a user without the benchmark packages"
echo "$test_plan" | grep -q "ctest" || fail "make test runs no ctest"

bench_plan=$(plan bench)
echo "$bench_plan" | grep -q "krel-bench-pkg" || fail "make bench does not check its packages"
echo "make targets: demo, test and bench each check and build what they need"
