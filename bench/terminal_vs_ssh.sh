#!/usr/bin/env bash
# A terminal session against ssh, both showing `cat` of the same 256 MiB file on a
# terminal over loopback: bench_terminal counts the "data" events of a session between
# two own devices, ssh -tt runs cat on the throw-away sshd. Prints the best of three runs
# of each as term_MBps, ssh_MBps and term_over_ssh.
#
# Usage: bench/terminal_vs_ssh.sh [path to bench_terminal]   (default: build/release/bench/bench_terminal)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build/release/bench/bench_terminal}
runs=${RUNS:-3}
[[ -x $bench ]] || { echo "bench_terminal not found: $bench" >&2; exit 1; }
source "$root/bench/sshd_anchor.sh"

tmp=$(mktemp -d /tmp/korvel-term-bench-XXXXXX)
# Printable bytes without line ends, so that both terminals pass them unchanged.
data=$(mktemp /dev/shm/korvel-term-bench-XXXXXX)
trap 'sshd_stop; rm -rf "$tmp"; rm -f "$data"' EXIT
head -c $((256 << 20)) /dev/zero | tr '\0' 'a' >"$data"

sshd_start "$tmp"
port=$(sed -n 's/^Port //p' "$tmp/sshd_config")

ssh_runs=()
for _ in $(seq 1 "$runs"); do
  t0=$(date +%s.%N)
  ssh -tt -i "$tmp/client_key" -p "$port" -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile="$tmp/known_hosts" -o LogLevel=ERROR 127.0.0.1 "cat $data" </dev/null >/dev/null
  t1=$(date +%s.%N)
  ssh_runs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (256 * 1048576) / 1e6 / (b - a) }')")
done

term_runs=()
for _ in $(seq 1 "$runs"); do
  out=$(KORVEL_BENCH_FILE="$data" "$bench")
  term_runs+=("$(sed -n 's/^term_MBps=//p' <<<"$out")")
done

ssh_best=$(printf '%s\n' "${ssh_runs[@]}" | best)
term_best=$(printf '%s\n' "${term_runs[@]}" | best)
echo "ssh_runs_MBps=${ssh_runs[*]}"
echo "term_runs_MBps=${term_runs[*]}"
echo "ssh_MBps=$ssh_best"
echo "term_MBps=$term_best"
awk -v t="$term_best" -v s="$ssh_best" 'BEGIN { printf "term_over_ssh=%.2f\n", t / s }'
