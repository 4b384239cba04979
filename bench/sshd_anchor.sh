# Sourced by the bench scripts that measure against scp: a throw-away sshd on 127.0.0.1
# (own host key, client key and config in a temp folder) and timed scp copies to it.
#
#   sshd_start <folder>        starts sshd with its files in <folder>; kill it with sshd_stop
#   scp_MBps <file> <dest>     copies <file> to <dest> on the sshd host, prints MB/s
#   best                       the largest of the numbers on standard input
#   bench_with_devices <name>  makes $tmp (with ssh/ and devices/ in it) and a 1 GiB random
#                              $data in memory, removes both on exit, starts sshd in $tmp/ssh

sshd_pid=
sshd_dir=
ssh_opts=()

sshd_start() {
  sshd_dir=$1
  ssh-keygen -q -t ed25519 -N '' -f "$sshd_dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$sshd_dir/client_key"
  cp "$sshd_dir/client_key.pub" "$sshd_dir/authorized_keys"
  chmod 600 "$sshd_dir/authorized_keys"

  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$sshd_dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $sshd_dir/host_key
PidFile $sshd_dir/sshd.pid
AuthorizedKeysFile $sshd_dir/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
  # Privilege separation needs its empty directory.
  [[ -d /run/sshd ]] || mkdir -p -m 755 /run/sshd
  /usr/sbin/sshd -D -e -f "$sshd_dir/sshd_config" 2>"$sshd_dir/sshd.log" &
  sshd_pid=$!

  ssh_opts=(-i "$sshd_dir/client_key" -P "$port" -o BatchMode=yes -o StrictHostKeyChecking=no
            -o UserKnownHostsFile="$sshd_dir/known_hosts" -o LogLevel=ERROR)
  for _ in $(seq 1 100); do
    if scp -q "${ssh_opts[@]}" "$sshd_dir/authorized_keys" "127.0.0.1:/dev/null" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "sshd did not start: $(cat "$sshd_dir/sshd.log")" >&2
  return 1
}

sshd_stop() {
  if [[ -n $sshd_pid ]]; then
    kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=
  fi
}

scp_MBps() {
  local file=$1 dest=$2 bytes t0 t1
  bytes=$(stat -L -c %s "$file")
  t0=$(date +%s.%N)
  # sftp-server cannot set the times of /dev/null and says so; nothing else is hidden.
  scp -q "${ssh_opts[@]}" "$file" "127.0.0.1:$dest" 2> >(grep -v 'fsetstat' >&2)
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk -v b="$bytes" '{ printf "%.1f\n", b / 1e6 / ($2 - $1) }'
}

best() { sort -g | tail -n 1; }

bench_with_devices() {
  tmp=$(mktemp -d "/tmp/korvel-$1-bench-XXXXXX")
  mkdir "$tmp/ssh" "$tmp/devices"
  # The source lives in memory; both copies land on the disk under $tmp.
  data=$(mktemp "/dev/shm/korvel-$1-bench-XXXXXX")
  trap 'sshd_stop; rm -rf "$tmp"; rm -f "$data"' EXIT
  head -c $((1 << 30)) /dev/urandom >"$data"
  sshd_start "$tmp/ssh"
}

# Runs scp and the benchmark $runs times on the same file, then prints for scp and for each
# named figure of the benchmark's output (MB/s) every run, the best, and the best over scp's.
versus_scp() {
  local bench=$1 out name best_rate scp_best
  shift
  local -A runs_of=()
  local scp_runs=()
  for _ in $(seq 1 "$runs"); do
    scp_runs+=("$(scp_MBps "$data" "$tmp/scp-copy")")
    rm -f "$tmp/scp-copy"
    out=$(TMPDIR="$tmp/devices" KORVEL_BENCH_FILE="$data" "$bench")
    for name in "$@"; do runs_of[$name]+="$(sed -n "s/^${name}=//p" <<<"$out") "; done
  done
  scp_best=$(printf '%s\n' "${scp_runs[@]}" | best)
  echo "scp_runs_MBps=${scp_runs[*]}"
  echo "scp_MBps=$scp_best"
  for name in "$@"; do
    best_rate=$(tr ' ' '\n' <<<"${runs_of[$name]}" | grep . | best)
    echo "${name%_MBps}_runs_MBps=${runs_of[$name]% }"
    echo "$name=$best_rate"
    awk -v c="$best_rate" -v s="$scp_best" -v n="${name%_MBps}" 'BEGIN { printf "%s_over_scp=%.2f\n", n, c / s }'
  done
}
