#!/usr/bin/env bash
# The assistant benchmark against the real page (by hand): starts Xvfb and WebKitWebDriver as
# the end-to-end journeys do and runs bench.mjs. Usage: bench/mcp-page/run.sh <build dir>
# (MORVANE_BENCH_RUNS=300). Its window listens on a free port of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
MORVANE_E2E_SCRIPT="$here/bench.mjs" exec "$here/../../tests/e2e/run.sh" "${1:-build}"
