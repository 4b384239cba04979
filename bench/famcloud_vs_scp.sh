#!/usr/bin/env bash
# A relative's laptop putting a 1 GiB file into a family cloud and getting it back, against
# scp of the same file, all on loopback in the same run. Starts a throw-away sshd on
# 127.0.0.1, times scp of the file into a folder on the disk the devices use, runs
# bench_famcloud on the same file with its devices in that folder too, and prints the best
# of the runs (three by default) as name=value lines: scp_MBps, famcloud_put_MBps,
# famcloud_get_MBps and the ratios put_over_scp and get_over_scp.
#
# Usage: bench/famcloud_vs_scp.sh [path to bench_famcloud]   (default: build/release/bench/bench_famcloud)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build/release/bench/bench_famcloud}
runs=${RUNS:-3}
[[ -x $bench ]] || { echo "bench_famcloud not found: $bench" >&2; exit 1; }
source "$root/bench/sshd_anchor.sh"

bench_with_devices famcloud

scp_runs=()
put_runs=()
get_runs=()
for _ in $(seq 1 "$runs"); do
  scp_runs+=("$(scp_MBps "$data" "$tmp/scp-copy")")
  rm -f "$tmp/scp-copy"
  out=$(TMPDIR="$tmp/devices" KORVEL_BENCH_FILE="$data" "$bench")
  put_runs+=("$(sed -n 's/^famcloud_put_MBps=//p' <<<"$out")")
  get_runs+=("$(sed -n 's/^famcloud_get_MBps=//p' <<<"$out")")
done

scp_best=$(printf '%s\n' "${scp_runs[@]}" | best)
put_best=$(printf '%s\n' "${put_runs[@]}" | best)
get_best=$(printf '%s\n' "${get_runs[@]}" | best)
echo "scp_runs_MBps=${scp_runs[*]}"
echo "famcloud_put_runs_MBps=${put_runs[*]}"
echo "famcloud_get_runs_MBps=${get_runs[*]}"
echo "scp_MBps=$scp_best"
echo "famcloud_put_MBps=$put_best"
echo "famcloud_get_MBps=$get_best"
awk -v c="$put_best" -v s="$scp_best" 'BEGIN { printf "put_over_scp=%.2f\n", c / s }'
awk -v c="$get_best" -v s="$scp_best" 'BEGIN { printf "get_over_scp=%.2f\n", c / s }'
