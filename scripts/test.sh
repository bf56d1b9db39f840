#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and runs every test with
# g++, builds the examples against the installed package (the C one through its CMake package
# and through pkg-config, the C++ one through both too) and runs them, runs every test again
# under AddressSanitizer + UndefinedBehaviorSanitizer and the concurrency tests under
# ThreadSanitizer, and runs each libFuzzer target (clang) for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${DMI_FUZZ_SECONDS:-15}

scripts/deps.sh

step() { echo; echo "=== $*"; }

step "build and test (g++)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

step "the examples in C and C++, built with CMake and with pkg-config against the package under a new prefix"
(
  source scripts/daemons.sh
  prefix=$(mktemp -d)
  work=$(mktemp -d)
  trap 'stop_dmi_daemons; rm -rf "$work" "$prefix"' EXIT
  cmake --install build/default --prefix "$prefix" >/dev/null
  cmake -S examples -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/cmake"
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' build/default/CMakeCache.txt)
  export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
  flags=$(pkg-config --cflags --libs dmiclient)
  library=$(pkg-config --variable=libdir dmiclient)
  # shellcheck disable=SC2086 # the flags are words
  cc -Wall -Wextra -o "$work/dmi-example-pkg-config" examples/dmi_example.c $flags
  # shellcheck disable=SC2086 # the flags are words
  c++ -std=c++20 -Wall -Wextra -pedantic -Werror -o "$work/dmi-example-cpp-pkg-config" examples/dmi_example.cpp $flags
  mkdir "$work/daemons"
  start_dmi_daemons "$work/daemons"
  for example in "$work/cmake/dmi-example" "$work/dmi-example-pkg-config" \
      "$work/cmake/dmi-example-cpp" "$work/dmi-example-cpp-pkg-config"; do
    echo "--- $example"
    # Over the local socket, where this user may subscribe and add under the default policy.
    LD_LIBRARY_PATH="$library" timeout 60 "$example" localhost ncalrpc
  done
)

step "build and test under ASan+UBSan (g++)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

step "concurrency tests under ThreadSanitizer (g++)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --preset tsan -j "$jobs" -L concurrency

step "fuzz targets (clang, ASan+UBSan, ${fuzz_seconds}s each)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
fuzzed=0
while read -r fuzzer; do
  [ -n "$fuzzer" ] || continue
  corpus=$(mktemp -d)
  if [ -d "tests/fuzz/seeds/$fuzzer" ]; then cp -r "tests/fuzz/seeds/$fuzzer/." "$corpus/"; fi
  echo "--- $fuzzer"
  "build/fuzz/fuzzers/$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 "$corpus" 2>"build/fuzz/$fuzzer.log" \
    || { tail -50 "build/fuzz/$fuzzer.log"; echo "$fuzzer found a fault"; exit 1; }
  rm -rf "$corpus"
  fuzzed=$((fuzzed + 1))
done < build/fuzz/fuzzers.txt
echo "fuzz targets run clean: $fuzzed"
