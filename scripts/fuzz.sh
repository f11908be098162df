#!/usr/bin/env bash
# Fuzzes the readers of outside input: the edit graph, the release description and minisign
# texts, the audio decoders, the assistant endpoint's request heads (libFuzzer from clang, with
# AddressSanitizer and UndefinedBehaviorSanitizer, in a build tree of its own), and the page's
# project and session readers (Node harnesses). Usage: scripts/fuzz.sh [seconds per target,
# default 300]; the three decoder targets share one target's time (a third each, rounded up).
# A fault ends the run
# with status 1 and leaves its input in build-fuzz/crashes/<target>/; once mended, keep the input
# in fuzz/corpus/<target>/ (the page's in ui/fuzz/corpus/<reader>/), where the unit and page tests
# replay it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1"
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O1" -DCMAKE_CXX_FLAGS_RELEASE="-O1" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DMORVANE_FUZZ=ON -DMORVANE_BUILD_SHELL=OFF -DMORVANE_BUILD_TESTS=OFF >/dev/null
targets=(edit_graph release decode_flac decode_wav decode_general mcp_head)
cmake --build build-fuzz --parallel "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
status=0
for t in "${targets[@]}"; do
  work="build-fuzz/corpus/$t" crashes="build-fuzz/crashes/$t"
  mkdir -p "$work" "$crashes"
  run_seconds="$seconds"
  [[ "$t" == decode_* ]] && run_seconds=$(((seconds + 2) / 3))
  echo "-- fuzz_$t for ${run_seconds}s"
  # New inputs go to the scratch corpus; the kept ones are read from fuzz/corpus.
  if ! ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 "build-fuzz/fuzz/fuzz_$t" \
      -max_total_time="$run_seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$crashes/" -print_final_stats=1 "$work" "fuzz/corpus/$t" \
      >"build-fuzz/fuzz_$t.log" 2>&1; then
    echo "fuzz_$t found a fault:"
    tail -n 40 "build-fuzz/fuzz_$t.log"
    status=1
  else
    grep -E "stat::(number_of_executed_units|average_exec_per_sec)" "build-fuzz/fuzz_$t.log" || true
  fi
done

for reader in project session; do
  echo "-- page ${reader} reader for ${seconds}s"
  if ! (cd ui && FUZZ_SECONDS="$seconds" FUZZ_OUT="../build-fuzz/crashes/$reader" \
        node_modules/.bin/vite-node "fuzz/${reader}Reader.fuzz.ts"); then
    status=1
  fi
done
exit "$status"
