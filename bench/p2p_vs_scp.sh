#!/usr/bin/env bash
# One stream of the endpoint against scp, both carrying the same 1 GiB file over loopback.
# Starts a throw-away sshd on 127.0.0.1 (own host key, client key and config in a temp
# folder), times scp of the file to it, runs bench_p2p on the same file, and prints the
# best of three runs of each as name=value lines: scp_MBps, p2p_stream_MBps and their
# ratio p2p_over_scp.
#
# Usage: bench/p2p_vs_scp.sh [path to bench_p2p]   (default: build/rel/bench/bench_p2p)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build/rel/bench/bench_p2p}
runs=${RUNS:-3}
[[ -x $bench ]] || { echo "bench_p2p not found: $bench" >&2; exit 1; }

tmp=$(mktemp -d /tmp/korvel-scp-bench-XXXXXX)
sshd_pid=
cleanup() {
  [[ -n $sshd_pid ]] && kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The source lives in memory so that neither side waits for a disk; the copy goes to
# /dev/null on the ssh side and is discarded by the p2p reader.
data=$(mktemp /dev/shm/korvel-scp-bench-XXXXXX)
trap 'cleanup; rm -f "$data"' EXIT
head -c $((1 << 30)) /dev/urandom >"$data"

ssh-keygen -q -t ed25519 -N '' -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$tmp/client_key"
cp "$tmp/client_key.pub" "$tmp/authorized_keys"
chmod 600 "$tmp/authorized_keys"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$tmp/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $tmp/host_key
PidFile $tmp/sshd.pid
AuthorizedKeysFile $tmp/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
# Privilege separation needs its empty directory.
[[ -d /run/sshd ]] || mkdir -p -m 755 /run/sshd
/usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
sshd_pid=$!

ssh_opts=(-i "$tmp/client_key" -P "$port" -o BatchMode=yes -o StrictHostKeyChecking=no
          -o UserKnownHostsFile="$tmp/known_hosts" -o LogLevel=ERROR)
for _ in $(seq 1 100); do
  if scp -q "${ssh_opts[@]}" "$tmp/authorized_keys" "127.0.0.1:/dev/null" 2>/dev/null; then break; fi
  sleep 0.1
done

best() { sort -g | tail -n 1; }

scp_runs=()
for _ in $(seq 1 "$runs"); do
  t0=$(date +%s.%N)
  # sftp-server cannot set the times of /dev/null and says so; nothing else is hidden.
  scp -q "${ssh_opts[@]}" "$data" "127.0.0.1:/dev/null" 2> >(grep -v 'fsetstat' >&2)
  t1=$(date +%s.%N)
  scp_runs+=("$(echo "$t0 $t1" | awk -v b=$((1 << 30)) '{ printf "%.1f", b / 1e6 / ($2 - $1) }')")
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
