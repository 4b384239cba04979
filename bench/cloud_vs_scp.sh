#!/usr/bin/env bash
# Placing a 1 GiB file from a laptop to a desktop through the Cloud against scp of the
# same file, both on loopback in the same run. Starts a throw-away sshd on 127.0.0.1,
# times scp of the file into a folder on the disk the devices use, runs bench_cloud on
# the same file with its devices in that folder too, and prints the best of the runs
# (three by default) as name=value lines: scp_MBps, cloud_place_MBps, cloud_push_MBps,
# cp_MBps, cp_sync_MBps and durable_twice_MBps (bench_cloud's own anchors: cp of the file
# on the same disk, that cp with the sync of its copy, and the disk's bound for a
# placement, two durable copies one after the other), each over scp
# (cloud_place_over_scp, ...), the placement over the durable write
# (cloud_place_over_cp_sync) and over the disk's bound (cloud_place_over_durable_twice).
#
# Usage: bench/cloud_vs_scp.sh [path to bench_cloud]   (default: build/release/bench/bench_cloud)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build/release/bench/bench_cloud}
runs=${RUNS:-3}
[[ -x $bench ]] || { echo "bench_cloud not found: $bench" >&2; exit 1; }
source "$root/bench/sshd_anchor.sh"

bench_with_devices cloud

out=$(versus_scp "$bench" cloud_place_MBps cloud_push_MBps cp_MBps cp_sync_MBps durable_twice_MBps)
echo "$out"
awk -F= '/^cloud_place_MBps=/ { p = $2 } /^cp_sync_MBps=/ { c = $2 } /^durable_twice_MBps=/ { d = $2 }
         END { if (c > 0) printf "cloud_place_over_cp_sync=%.2f\n", p / c
               if (d > 0) printf "cloud_place_over_durable_twice=%.2f\n", p / d }' <<<"$out"
