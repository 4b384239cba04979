#!/usr/bin/env bash
# A 1 GiB chat file from A to B, fetched, checked and stored, against scp of the same file,
# both on loopback in the same run. Starts a throw-away sshd on 127.0.0.1, times scp of
# the file into a folder on the disk the devices use, runs bench_chat_file on the same
# file with its devices in that folder too, and prints the best of the runs (three by
# default) as name=value lines: scp_MBps, chat_file_MBps, the split of the best chat-file
# run and the ratio chat_file_over_scp.
#
# Usage: bench/chat_file_vs_scp.sh [path to bench_chat_file]   (default: build/release/bench/bench_chat_file)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build/release/bench/bench_chat_file}
runs=${RUNS:-3}
[[ -x $bench ]] || { echo "bench_chat_file not found: $bench" >&2; exit 1; }
source "$root/bench/sshd_anchor.sh"

bench_with_devices chatfile

scp_runs=()
file_runs=()
best_out=
best_rate=0
for _ in $(seq 1 "$runs"); do
  scp_runs+=("$(scp_MBps "$data" "$tmp/scp-copy")")
  rm -f "$tmp/scp-copy"
  out=$(TMPDIR="$tmp/devices" KORVEL_BENCH_FILE="$data" "$bench")
  rate=$(sed -n 's/^chat_file_MBps=//p' <<<"$out")
  file_runs+=("$rate")
  if awk -v a="$rate" -v b="$best_rate" 'BEGIN { exit !(a > b) }'; then
    best_rate=$rate
    best_out=$out
  fi
done

scp_best=$(printf '%s\n' "${scp_runs[@]}" | best)
echo "scp_runs_MBps=${scp_runs[*]}"
echo "chat_file_runs_MBps=${file_runs[*]}"
echo "scp_MBps=$scp_best"
grep -v '^chat_file_MBps=' <<<"$best_out" || true
echo "chat_file_MBps=$best_rate"
awk -v c="$best_rate" -v s="$scp_best" 'BEGIN { printf "chat_file_over_scp=%.2f\n", c / s }'
