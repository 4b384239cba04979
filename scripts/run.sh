#!/usr/bin/env bash
# Set-up, build, and run korvel-server on the default data directory.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
cmake -S . -B build/release -G Ninja -DKORVEL_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target korvel-server
exec ./build/release/host/korvel-server "$@"
