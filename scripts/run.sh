#!/usr/bin/env bash
# Builds cinehall, writes the sample game tree and serves the sample recording
# on UDP port 27910 in the foreground (type "quit" to stop).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target cinehall mksample
build/server/mksample build/sample
exec build/server/cinehall +set basedir build/sample +set port 27910 +map sample.dm2 "$@"
