#!/usr/bin/env bash
# A 1 GiB chat file from A to B, fetched, checked and stored, against scp of the same file,
# both on loopback in the same run. Starts a throw-away sshd on 127.0.0.1, times scp of
# the file into a folder on the disk the devices use, runs bench_chat_file on the same
# file with its devices in that folder too, and prints the best of the runs (three by
# default) as name=value lines: scp_MBps, chat_file_MBps, the split of the best chat-file
# run and the ratio chat_file_over_scp. The receiver writes every byte twice to that disk
# (the resumable partial file, direct, and the Cloud copy, made durable), so each run also
# times a direct, synced write of twice the file there: disk_bound_MBps is the file's size
# over that time, the fastest a chat file can be stored on this disk, and
# chat_file_over_disk_bound the chat file's best against the best of it.
#
# Usage: bench/chat_file_vs_scp.sh [path to bench_chat_file]   (default: build/release/bench/bench_chat_file)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build/release/bench/bench_chat_file}
runs=${RUNS:-3}
[[ -x $bench ]] || { echo "bench_chat_file not found: $bench" >&2; exit 1; }
source "$root/bench/sshd_anchor.sh"

bench_with_devices chatfile

# The file's size over the time of a direct, synced write of twice its size on the disk
# under $tmp.
disk_bound_MBps() {
  local bytes t0 t1
  bytes=$(stat -L -c %s "$data")
  t0=$(date +%s.%N)
  dd if=/dev/zero of="$tmp/devices/disk-bound" bs=1M count=$((2 * bytes >> 20)) oflag=direct conv=fsync status=none
  t1=$(date +%s.%N)
  rm -f "$tmp/devices/disk-bound"
  awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN { printf "%.1f\n", b / (z - a) / 1e6 }'
}

scp_runs=()
disk_runs=()
file_runs=()
best_out=
best_rate=0
for _ in $(seq 1 "$runs"); do
  scp_runs+=("$(scp_MBps "$data" "$tmp/scp-copy")")
  rm -f "$tmp/scp-copy"
  disk_runs+=("$(disk_bound_MBps)")
  out=$(TMPDIR="$tmp/devices" KORVEL_BENCH_FILE="$data" "$bench")
  rate=$(sed -n 's/^chat_file_MBps=//p' <<<"$out")
  file_runs+=("$rate")
  if awk -v a="$rate" -v b="$best_rate" 'BEGIN { exit !(a > b) }'; then
    best_rate=$rate
    best_out=$out
  fi
done

scp_best=$(printf '%s\n' "${scp_runs[@]}" | best)
disk_best=$(printf '%s\n' "${disk_runs[@]}" | best)
echo "scp_runs_MBps=${scp_runs[*]}"
echo "disk_bound_runs_MBps=${disk_runs[*]}"
echo "chat_file_runs_MBps=${file_runs[*]}"
echo "scp_MBps=$scp_best"
grep -v '^chat_file_MBps=' <<<"$best_out" || true
echo "chat_file_MBps=$best_rate"
echo "disk_bound_MBps=$disk_best"
awk -v c="$best_rate" -v s="$scp_best" 'BEGIN { printf "chat_file_over_scp=%.2f\n", c / s }'
awk -v c="$best_rate" -v d="$disk_best" 'BEGIN { printf "chat_file_over_disk_bound=%.2f\n", c / d }'
