#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, the same unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the page's tests, and the integration and
# end-to-end tests (which start their own Xvfb, WebDriver and PulseAudio).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
# Precompiled headers are cacheable only with these relaxations.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

jobs=$(nproc)
export CTEST_PARALLEL_LEVEL=$jobs

echo "== build"
# Optimised, without debug info: the tests need speed more than symbols.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" >/dev/null
cmake --build build

echo "== unit tests"
ctest --test-dir build -L unit --output-on-failure --timeout 600

echo "== unit tests under ASan and UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1" -DMORVANE_BUILD_SHELL=OFF >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -L unit --output-on-failure --timeout 900

if [ -f ui/package.json ]; then
  echo "== page tests"
  (cd ui && npm test --silent)
fi

echo "== fuzzing, a few seconds per target (scripts/fuzz.sh runs longer by hand)"
scripts/fuzz.sh "${MORVANE_FUZZ_SECONDS:-8}"

echo "== integration tests (private PulseAudio daemon)"
# One at a time: they share the daemon and its default sink. They play and record in real
# time, so a test that a busy machine starved gets one more try.
tests/with-pulseaudio.sh ctest --test-dir build -L integration --parallel 1 --output-on-failure \
  --timeout 600 --repeat until-pass:2

if [ -x tests/run-integration.sh ]; then
  echo "== integration and end-to-end tests"
  tests/run-integration.sh build
fi
echo "== all tests passed"
