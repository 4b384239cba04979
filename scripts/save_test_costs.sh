#!/usr/bin/env bash
# Keeps the test times of the last run of each build in tests/ctest_costs/, which
# scripts/test.sh gives a clean clone's ctest so that it starts the longest tests first.
# Run it after a full scripts/test.sh when tests were added or got much longer.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p tests/ctest_costs
saved=0
for kind in release asan; do
  costs="build/$kind/Testing/Temporary/CTestCostData.txt"
  [ -f "$costs" ] || continue
  # Only the times: the list after "---" names the last run's failures, which ctest
  # would otherwise run first.
  sed '/^---$/q' "$costs" > "tests/ctest_costs/$kind.txt"
  saved=$((saved + 1))
done
[ "$saved" -gt 0 ] || { echo "no test times in build/release or build/asan: run scripts/test.sh first" >&2; exit 1; }
