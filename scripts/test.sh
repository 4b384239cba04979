#!/usr/bin/env bash
# Set-up, configure, build and test: the normal build, then the sanitizer build.
# A failed test case gets one more run; the last line names every case that needed it
# ("retried: none" when none did), so a flaky test shows even when the run passes.
# The build and ctest run $KORVEL_JOBS jobs (default: nproc), e.g. on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
./scripts/setup.sh --tests >/dev/null
jobs=${KORVEL_JOBS:-$(nproc)}
retried=()
# The sanitizer keeps freed memory aside for 64 MB a process (256 by default), so that a
# full -j of sanitized test programs and the programs they start fits the machine's memory.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=64 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
for kind in release asan; do
  dir="build/$kind"
  extra=(-DKORVEL_WERROR=ON)
  [ "$kind" = asan ] && extra=(-DKORVEL_SANITIZE=ON -DKORVEL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # A clean clone has no test times, so ctest would start the tests in file order and the
  # longest ones last, leaving most slots idle at the end; the times of a recent run (made
  # by `scripts/save_test_costs.sh`) let it start the longest first.
  costs="$dir/Testing/Temporary/CTestCostData.txt"
  if [ ! -f "$costs" ] && [ -f "tests/ctest_costs/$kind.txt" ]; then
    mkdir -p "$(dirname "$costs")" && cp "tests/ctest_costs/$kind.txt" "$costs"
  fi
  # Tests that start several programs or a browser take several of the slots (their
  # PROCESSORS, set in tests/CMakeLists.txt), so all cores run tests in both builds.
  # ctest's limit of a test with none of its own follows the tests' time scale: that of
  # KORVEL_TEST_TIME_SCALE when it reads as a number from 1 to 100, else the build's.
  scale=1
  [ "$kind" = asan ] && scale=3
  if [[ ${KORVEL_TEST_TIME_SCALE:-} =~ ^[0-9]+(\.[0-9]*)?$ ]] &&
    awk -v s="$KORVEL_TEST_TIME_SCALE" 'BEGIN { exit !(s >= 1 && s <= 100) }'; then
    scale=$KORVEL_TEST_TIME_SCALE
  fi
  timeout=$(awk -v s="$scale" 'BEGIN { t = 900 * s; printf "%d", t == int(t) ? t : int(t) + 1 }')
  # A test program starts at once while the machine has twice its share of memory free,
  # else programs take turns and each waits for its share (tests/support/memory_gate.h):
  # beside a build, a full -j of sanitized programs with their servers and browsers filled
  # the memory. The shares are about what the largest tests take.
  memory=1000
  [ "$kind" = asan ] && memory=2500
  tests=(env "KORVEL_TEST_MEMORY_MB=$memory" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout "$timeout")
  if ! "${tests[@]}"; then
    failed=()
    mapfile -t failed < <(sed 's/^[0-9]*://' "$dir/Testing/Temporary/LastTestsFailed.log")
    echo "retrying once: ${failed[*]}"
    if ! "${tests[@]}" --rerun-failed; then
      echo "failed twice ($kind): $(sed 's/^[0-9]*://' "$dir/Testing/Temporary/LastTestsFailed.log" | tr '\n' ' ')"
      exit 1
    fi
    for t in "${failed[@]}"; do retried+=("$kind:$t"); done
  fi
done
echo "all tests passed"
if [ ${#retried[@]} -eq 0 ]; then echo "retried: none"; else echo "retried: ${retried[*]}"; fi
