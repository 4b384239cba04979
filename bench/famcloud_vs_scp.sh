#!/usr/bin/env bash
# A relative's laptop putting a 1 GiB file into a family cloud and getting it back, against
# scp of the same file, all on loopback in the same run. Starts a throw-away sshd on
# 127.0.0.1, times scp of the file into a folder on the disk the devices use, runs
# bench_famcloud on the same file with its devices in that folder too, and prints the best
# of the runs (three by default) as name=value lines: scp_MBps, famcloud_put_MBps,
# famcloud_get_MBps and each over scp (famcloud_put_over_scp, famcloud_get_over_scp).
#
# Usage: bench/famcloud_vs_scp.sh [path to bench_famcloud]   (default: build/release/bench/bench_famcloud)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build/release/bench/bench_famcloud}
runs=${RUNS:-3}
[[ -x $bench ]] || { echo "bench_famcloud not found: $bench" >&2; exit 1; }
source "$root/bench/sshd_anchor.sh"

bench_with_devices famcloud

versus_scp "$bench" famcloud_put_MBps famcloud_get_MBps
