#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds the README's C
# example against the installed files only, once with pkg-config and once
# as a CMake project with find_package(KrelSubAPI), and runs both against
# the installed krelsub server. It would catch a file the installation
# leaves out, a pkg-config file or package config that points elsewhere
# (the build tree, the wrong folder), an installed tool that cannot find
# its library, and a README example that no longer builds or works.
#
# usage: install_check.sh BUILD_DIR SOURCE_DIR [EXTRA_C_FLAGS]
# EXTRA_C_FLAGS: a sanitizer build's -fsanitize flags, which a program
# loading the instrumented library needs too.
set -euo pipefail

build_dir=$1
source_dir=$2
extra_flags=${3:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/krel-install.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install check: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

for file in include/KrelSubAPI.h bin/krelsub share/man/man1/krelsub.1; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
pc_file=$(find "$prefix" -name KrelSubAPI.pc)
[ -n "$pc_file" ] || fail "no KrelSubAPI.pc installed"
config_file=$(find "$prefix" -name KrelSubAPIConfig.cmake)
[ -n "$config_file" ] || fail "no KrelSubAPIConfig.cmake installed"
libdir=$(dirname "$(dirname "$pc_file")")
[ -e "$libdir/libKrelSubAPI.so" ] || fail "libKrelSubAPI.so is not beside the pkg-config folder"

# The example is the first C block after its marker in the README.
awk '/<!-- example: subscriber.c/ { found = 1; next }
     found && /^```c$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$source_dir/README.md" >"$work/subscriber.c"
[ -s "$work/subscriber.c" ] || fail "no example found in README.md"

# pkg-config, with nothing of the build tree on any path.
export PKG_CONFIG_PATH=$(dirname "$pc_file")
flags=$(pkg-config --cflags --libs KrelSubAPI)
case "$flags" in
  *"$build_dir"*|*"$source_dir"*) fail "pkg-config points into the build: $flags" ;;
esac
# shellcheck disable=SC2086
cc -std=c11 -Wall -Werror $extra_flags "$work/subscriber.c" $flags -Wl,-rpath,"$libdir" \
  -o "$work/subscriber_pc"

# A CMake project that finds the package under the prefix.
mkdir "$work/app"
cp "$work/subscriber.c" "$work/app/"
cat >"$work/app/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(subscriber_app LANGUAGES C)
find_package(KrelSubAPI 0.1 REQUIRED)
add_executable(subscriber_cmake subscriber.c)
target_link_libraries(subscriber_cmake PRIVATE KrelSubAPI::KrelSubAPI)
EOF
cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$extra_flags" -DCMAKE_BUILD_RPATH="$libdir" >/dev/null \
  || fail "find_package(KrelSubAPI) failed"
cmake --build "$work/app/build" >/dev/null || fail "the CMake project did not build"
grep "^KrelSubAPI_DIR" "$work/app/build/CMakeCache.txt" | grep -q "$prefix" \
  || fail "find_package did not find the installation"

# Both against the installed server, under a prefix of their own. Record 5,
# field 1 changes about 5 times a second at 20,000 changes over 4,000 pairs.
export KREL_IPC_PREFIX="krinstall$$_"
export TALVEN_GROUP_FOLDER_NAME=$work
"$prefix/bin/krelsub" help >/dev/null || fail "the installed krelsub does not run"
"$prefix/bin/krelsub" server 60 --sweep 0 --rate 20000 >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "region:" "$work/server.out" && break
  sleep 0.1
done
grep -q "region:" "$work/server.out" || fail "the server did not start: $(cat "$work/server.out")"
for program in "$work/subscriber_pc" "$work/app/build/subscriber_cmake"; do
  out=$("$program") || fail "$(basename "$program") failed: $out"
  echo "$out" | grep -qx "changed: 5:1" || fail "$(basename "$program") said: $out"
done
kill -INT "$server_pid"
wait "$server_pid" || fail "the server did not end cleanly: $(cat "$work/server.out")"
server_pid=
if ls /dev/shm | grep -q "^$KREL_IPC_PREFIX"; then fail "left in /dev/shm: $(ls /dev/shm | grep "^$KREL_IPC_PREFIX")"; fi
echo "install check: the README's example built with pkg-config and with find_package, and ran"
