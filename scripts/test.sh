#!/usr/bin/env bash
# Builds everything and runs every test (C++ unit, integration and the Node peer tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
if command -v npm >/dev/null && [ -f tests/node/package-lock.json ]; then
  (cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
fi
# Tests that need the real fixtures or the stock peers skip without them
# (CINE_FIXTURES and CINE_PEERS point elsewhere); the list ends the run.
status=0
ctest --test-dir build --output-on-failure -j"$jobs" || status=$?
bash scripts/skipped.sh build
exit $status
