#!/usr/bin/env bash
# Builds every benchmark in build-bench/ and runs them, then prints one line per figure of
# bench/figures.tsv beside its anchor and goal. Benchmarks are measured, never tested: run this
# by hand on a quiet machine. With arguments, only the benchmark programs whose names contain
# one of them run ("scripts/bench.sh playback engine").
set -euo pipefail
cd "$(dirname "$0")/.."
# What the build needs and the tools the benchmarks measure against (bench/packages.txt).
scripts/apt-install.sh scripts/deps/*.txt bench/packages.txt

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DMORVANE_BUILD_BENCH=ON >/dev/null

wanted() {
  [ $# -le 1 ] && return 0
  local name=$1
  shift
  for w in "$@"; do
    case "$name" in *"$w"*) return 0 ;; esac
  done
  return 1
}

targets=$(cmake --build build-bench --target help | sed -n 's/^\(bench_[a-z_0-9]*\):.*/\1/p' | sort -u)
[ -n "$targets" ] || { echo "no benchmarks configured" >&2; exit 1; }
chosen=()
for t in $targets; do
  if wanted "$t" "$@"; then chosen+=("$t"); fi
done
[ ${#chosen[@]} -gt 0 ] || { echo "no benchmark matches: $*" >&2; exit 1; }
cmake --build build-bench --target "${chosen[@]}" >&2

results=build-bench/results
rm -rf "$results"
mkdir -p "$results"
for t in "${chosen[@]}"; do
  exe=$(find build-bench/bench -type f -name "$t" -perm -u+x | head -n 1)
  echo "== $t" >&2
  if ! "$exe" --benchmark_out="$results/$t.json" --benchmark_out_format=json >&2; then
    echo "$t failed" >&2
    echo '{"failed": true}' >"$results/$t.json"
  fi
done

echo
echo "== figures"
python3 bench/figures.py bench/figures.tsv "$results"
