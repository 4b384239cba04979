#!/usr/bin/env bash
# Set-up, build and start what a person uses, on the default data directory:
#
#   ./scripts/run.sh                 with a display (DISPLAY or WAYLAND_DISPLAY): the
#                                    branded browser `korvel` (it starts korvel-server in
#                                    the background); without one: korvel-server --headless
#                                    in the foreground
#   ./scripts/run.sh console|pair …  that subcommand of korvel-server (the server reads
#                                    subcommands only first)
#   ./scripts/run.sh server …        korvel-server in the foreground (--headless added
#                                    without a display), the other arguments its own
#   ./scripts/run.sh --data-dir D …  arguments that begin with "-" go to the server too
#
# Only the set-up of the programs runs (scripts/setup.sh without --tests); the build
# is build/run, without tests and benchmarks, on $KORVEL_JOBS jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=server
case "${1:-}" in
  -h|--help) sed -n '2,15s/^# \{0,1\}//p' "$0"; exit 0 ;;
  console|pair) mode=subcommand ;;
  server) mode=server; shift ;;
  "")
    if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then mode=browser; fi
    ;;
  -*) mode=server ;;
  *) echo "run.sh: неизвестная команда «$1»; справка: ./scripts/run.sh --help" >&2; exit 2 ;;
esac

./scripts/setup.sh >/dev/null
cmake -S . -B build/run -G Ninja -DKORVEL_TESTS=OFF -DKORVEL_BENCH=OFF >/dev/null
targets=(korvel-server korvel-host korvel-relay)
[ "$mode" = browser ] && targets+=(korvel)
cmake --build build/run -j "${KORVEL_JOBS:-$(nproc)}" --target "${targets[@]}"

case "$mode" in
  subcommand) exec ./build/run/host/korvel-server "$@" ;;
  browser)
    # The launcher brands a private copy of Debian's Firefox ESR in the data directory;
    # it is made once (install-firefox.sh --if-missing keeps an existing copy).
    ./build/run/host/install-firefox.sh --if-missing >/dev/null
    ./build/run/host/korvel
    # As the README says: closing the browser (its window, or the tray's «Закрыть Korvel
    # Veko полностью») leaves the server running; SIGTERM through core.lock stops it.
    data="${LOCALAPPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}/KorvelBrowser"
    echo "run.sh: браузер Korvel Veko запущен; служба korvel-server работает в фоне и после его закрытия" \
         "(«Закрыть Korvel Veko полностью» в меню значка в трее закрывает только браузер)." \
         "Остановить службу: закройте браузер, затем pkill -L -F $data/core.lock"
    exit 0
    ;;
esac
args=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  args+=(--headless)
fi
exec ./build/run/host/korvel-server "${args[@]}" "$@"
