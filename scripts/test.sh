#!/usr/bin/env bash
# Set-up, configure, build and test: the normal build, then the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh >/dev/null
jobs=$(nproc)
for kind in release asan; do
  dir="build/$kind"
  extra=(-DKORVEL_WERROR=ON)
  [ "$kind" = asan ] && extra=(-DKORVEL_SANITIZE=ON -DKORVEL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     LSAN_OPTIONS="suppressions=$PWD/../../tests/lsan.supp" ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:3)
done
echo "all tests passed"
