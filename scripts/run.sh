#!/usr/bin/env bash
# Builds Morvane (release) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build-release --target morvane
exec build-release/src/shell/morvane "$@"
