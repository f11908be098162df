#!/usr/bin/env bash
# Bursts of assistant clients of the official MCP TypeScript SDK against the real window, run by
# hand: installs the SDK here (npm ci, once), then starts Xvfb and WebKitWebDriver as the
# end-to-end journeys do and runs burst.mjs. Usage: bench/mcp-sdk/run.sh <build dir>
# (MORVANE_BENCH_CLIENTS=40, MORVANE_BENCH_ROUNDS=5). Its window listens on a free port of its
# own.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ -d "$here/node_modules/@modelcontextprotocol/sdk" ] ||
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
MORVANE_E2E_SCRIPT="$here/burst.mjs" exec "$here/../../tests/e2e/run.sh" "${1:-build}"
