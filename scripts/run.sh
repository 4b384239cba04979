#!/usr/bin/env bash
# Set-up, build, and run korvel-server on the default data directory.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
cmake -S . -B build/run -G Ninja -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF >/dev/null
cmake --build build/run -j "$(nproc)" --target korvel-server
exec ./build/run/host/korvel-server "$@"
