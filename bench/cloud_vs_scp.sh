#!/usr/bin/env bash
# Placing a 1 GiB file from a laptop to a desktop through the Cloud against scp of the
# same file, both on loopback in the same run. Starts a throw-away sshd on 127.0.0.1,
# times scp of the file into a folder on the disk the devices use, runs bench_cloud on
# the same file with its devices in that folder too, and prints the best of the runs
# (three by default) as name=value lines: scp_MBps, cloud_place_MBps, cloud_push_MBps,
# cp_MBps (bench_cloud's own anchor, cp of the file on the same disk) and the ratio
# cloud_over_scp.
#
# Usage: bench/cloud_vs_scp.sh [path to bench_cloud]   (default: build/rel/bench/bench_cloud)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build/rel/bench/bench_cloud}
runs=${RUNS:-3}
[[ -x $bench ]] || { echo "bench_cloud not found: $bench" >&2; exit 1; }
source "$root/bench/sshd_anchor.sh"

bench_with_devices cloud

scp_runs=()
place_runs=()
push_runs=()
cp_runs=()
for _ in $(seq 1 "$runs"); do
  scp_runs+=("$(scp_MBps "$data" "$tmp/scp-copy")")
  rm -f "$tmp/scp-copy"
  out=$(TMPDIR="$tmp/devices" KORVEL_BENCH_FILE="$data" "$bench")
  place_runs+=("$(sed -n 's/^cloud_place_MBps=//p' <<<"$out")")
  push_runs+=("$(sed -n 's/^cloud_push_MBps=//p' <<<"$out")")
  cp_runs+=("$(sed -n 's/^cp_MBps=//p' <<<"$out")")
done

scp_best=$(printf '%s\n' "${scp_runs[@]}" | best)
place_best=$(printf '%s\n' "${place_runs[@]}" | best)
push_best=$(printf '%s\n' "${push_runs[@]}" | best)
cp_best=$(printf '%s\n' "${cp_runs[@]}" | best)
echo "scp_runs_MBps=${scp_runs[*]}"
echo "cloud_place_runs_MBps=${place_runs[*]}"
echo "scp_MBps=$scp_best"
echo "cloud_place_MBps=$place_best"
echo "cloud_push_MBps=$push_best"
echo "cp_MBps=$cp_best"
awk -v c="$place_best" -v s="$scp_best" 'BEGIN { printf "cloud_over_scp=%.2f\n", c / s }'
