#!/usr/bin/env bash
# Set-up, build, and run korvel-server on the default data directory. Without a
# graphical session it runs headless (no tray icon). Extra arguments go to the server;
# a subcommand (./scripts/run.sh console, ./scripts/run.sh pair) goes first, as the
# server reads subcommands only there.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
cmake -S . -B build/run -G Ninja -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF >/dev/null
cmake --build build/run -j "$(nproc)" --target korvel-server korvel-host korvel-relay
case "${1:-}" in
  console|pair) exec ./build/run/host/korvel-server "$@" ;;
esac
args=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  args+=(--headless)
fi
exec ./build/run/host/korvel-server "${args[@]}" "$@"
