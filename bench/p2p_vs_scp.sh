#!/usr/bin/env bash
# One stream of the endpoint against scp, both carrying the same 1 GiB file over loopback.
# Starts a throw-away sshd on 127.0.0.1, times scp of the file to it, runs bench_p2p on
# the same file, and prints the best of three runs of each as name=value lines: scp_MBps,
# p2p_stream_MBps and their ratio p2p_over_scp.
#
# Usage: bench/p2p_vs_scp.sh [path to bench_p2p]   (default: build/release/bench/bench_p2p)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build/release/bench/bench_p2p}
runs=${RUNS:-3}
[[ -x $bench ]] || { echo "bench_p2p not found: $bench" >&2; exit 1; }
source "$root/bench/sshd_anchor.sh"

tmp=$(mktemp -d /tmp/korvel-scp-bench-XXXXXX)
# The source lives in memory so that neither side waits for a disk; the copy goes to
# /dev/null on the ssh side and is discarded by the p2p reader.
data=$(mktemp /dev/shm/korvel-scp-bench-XXXXXX)
trap 'sshd_stop; rm -rf "$tmp"; rm -f "$data"' EXIT
head -c $((1 << 30)) /dev/urandom >"$data"

sshd_start "$tmp"

scp_runs=()
for _ in $(seq 1 "$runs"); do
  scp_runs+=("$(scp_MBps "$data" /dev/null)")
done

p2p_runs=()
for _ in $(seq 1 "$runs"); do
  out=$(KORVEL_BENCH_FILE="$data" KORVEL_BENCH_ONLY=stream "$bench")
  p2p_runs+=("$(sed -n 's/^p2p_stream_MBps=//p' <<<"$out")")
done

scp_best=$(printf '%s\n' "${scp_runs[@]}" | best)
p2p_best=$(printf '%s\n' "${p2p_runs[@]}" | best)
echo "scp_runs_MBps=${scp_runs[*]}"
echo "p2p_stream_runs_MBps=${p2p_runs[*]}"
echo "scp_MBps=$scp_best"
echo "p2p_stream_MBps=$p2p_best"
awk -v p="$p2p_best" -v s="$scp_best" 'BEGIN { printf "p2p_over_scp=%.2f\n", p / s }'
