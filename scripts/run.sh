#!/usr/bin/env bash
# Set-up, build, and run korvel-server on the default data directory. Without a
# graphical session it runs headless (no tray icon). Extra arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
cmake -S . -B build/run -G Ninja -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF >/dev/null
cmake --build build/run -j "$(nproc)" --target korvel-server korvel-host korvel-relay
args=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  args+=(--headless)
fi
exec ./build/run/host/korvel-server "${args[@]}" "$@"
