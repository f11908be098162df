#!/usr/bin/env bash
# Runs the end-to-end journeys: starts Xvfb and WebKitWebDriver, gives the program a private
# home, runs the journeys (or the script MORVANE_E2E_SCRIPT names) and stops everything it
# started. Usage: tests/e2e/run.sh <build dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
binary="$build/tests/e2e/morvane-e2e"
[ -x "$binary" ] || { echo "e2e: $binary is missing (build with MORVANE_BUILD_SHELL=ON)"; exit 1; }

run="$(mktemp -d "${TMPDIR:-/tmp}/morvane-e2e.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # WebKit can still be writing its caches under the folder for a moment.
  rm -rf "$run" 2>/dev/null || { sleep 1; rm -rf "$run" || true; }
}
trap cleanup EXIT

# A free display number and a free port.
display=90
while [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp >"$run/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display}" ] && break; sleep 0.05; done

port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
# The windows' assistant bridge listens on a free port of its own, so a Morvane running on the
# same machine (which holds the default port) does not take it from the journeys.
mcp_port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
export MORVANE_MCP_PORT="$mcp_port"
mkdir -p "$run/home"
# No session bus unless a journey brings its own: every session is a separate program.
env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$run" \
  HOME="$run/home" XDG_DATA_HOME="$run/home/data" XDG_CACHE_HOME="$run/home/cache" \
  XDG_CONFIG_HOME="$run/home/config" TMPDIR="$run" DISPLAY=":$display" NO_AT_BRIDGE=1 \
  WebKitWebDriver --port="$port" >"$run/driver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  node -e 'fetch(process.argv[1]).then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))' \
    "http://127.0.0.1:$port/status" && break
  sleep 0.05
done

status=0
MORVANE_WEBDRIVER="http://127.0.0.1:$port" MORVANE_E2E_BINARY="$binary" \
  MORVANE_APP_BINARY="$build/src/shell/morvane" \
  MORVANE_E2E_DISPLAY=":$display" MORVANE_X_CLOSE="$build/tests/e2e/x-close" \
  MORVANE_X_DRAG="$build/tests/e2e/x-drag" MORVANE_X_TYPE="$build/tests/e2e/x-type" \
  MORVANE_E2E_TMP="$run" \
  MORVANE_PAGE_DIST="$build/src/shell/page-dist" MORVANE_E2E_ARTIFACTS="$here/artifacts" \
  node "${MORVANE_E2E_SCRIPT:-$here/journeys.mjs}" | tee "$run/journeys.log" || status=$?
if grep -q '^AGAIN' "$run/journeys.log"; then
  echo "---- what the programs said of their web processes (one journey ends one on purpose)"
  grep -F "web process" "$run/driver.log" || true
fi
if [ "$status" != 0 ]; then
  echo "---- program and driver output"
  tail -n 60 "$run/driver.log"
fi
exit "$status"
