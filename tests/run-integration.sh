#!/usr/bin/env bash
# Integration and end-to-end tests: the CTest tests labelled "integration" and the journeys
# through the real window. Usage: tests/run-integration.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

if ctest --test-dir "$build" -N -L integration 2>/dev/null | grep -q "Total Tests: [1-9]"; then
  echo "-- integration tests"
  ctest --test-dir "$build" -L integration --output-on-failure --timeout 900
fi

if [ -x "$build/tests/e2e/morvane-e2e" ]; then
  echo "-- end-to-end journeys"
  tests/e2e/run.sh "$build"
else
  echo "-- end-to-end journeys skipped: $build was configured without the window"
fi
