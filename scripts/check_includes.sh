#!/usr/bin/env bash
# Fails when a source includes a project header of a higher layer, or of another
# feature beyond that feature's public headers: features/<name>/<name>.h, and
# features/<name>/<name>_ports.h where the feature declares the interfaces that the
# features built on it implement for it.
#
#   base  <-  platform/{os,p2p}  <-  core  <-  core/service  <-  core/link
#         <-  features/<name>  <-  host  <-  host/bin
#
# Usage: check_includes.sh [ROOT]   (ROOT defaults to the project folder)
# Prints one line per offending include and exits 1 when there is any.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# The rank of a path's layer; platform folders and features share a rank and are
# told apart by name.
rank() {
  case "$1" in
    base/*) echo 0 ;;
    platform/*) echo 1 ;;
    core/service/*) echo 3 ;;
    core/link/*) echo 4 ;;
    core/*) echo 2 ;;
    features/*) echo 5 ;;
    host/bin/*) echo 7 ;;
    host/*) echo 6 ;;
    *) echo -1 ;;
  esac
}

# The folder that counts as one unit among siblings of a rank (a platform
# folder or a feature); empty for single-unit layers.
unit() {
  case "$1" in
    platform/*|features/*) echo "$1" | cut -d/ -f1-2 ;;
    *) echo "" ;;
  esac
}

bad=0
while IFS= read -r file; do
  from_rank=$(rank "$file")
  [ "$from_rank" -ge 0 ] || continue
  from_unit=$(unit "$file")
  while IFS= read -r inc; do
    [ -n "$inc" ] || continue
    to_rank=$(rank "$inc")
    [ "$to_rank" -ge 0 ] || continue
    to_unit=$(unit "$inc")
    reason=""
    if [ "$to_rank" -gt "$from_rank" ]; then
      reason="points up"
    elif [ "$to_rank" -eq "$from_rank" ] && [ -n "$to_unit" ] && [ "$to_unit" != "$from_unit" ]; then
      name=${to_unit#*/}
      # The live media of calls runs on the endpoint's connections.
      if [ "$from_unit" = "platform/moq" ] && [ "$to_unit" = "platform/p2p" ]; then continue; fi
      # A call's sound opens PortAudio through the table the device list uses.
      if [ "$from_unit" = "platform/audio" ] && [ "$inc" = "platform/os/portaudio_library.h" ]; then continue; fi
      # The Cloud's parts (cloud_browse, cloud_keep, cloud_manage, cloud_nodes) are one Cloud
      # split into folders: they share its internals through this one header.
      if [[ "$from_unit" == features/cloud_* ]] && [ "$inc" = "features/cloud/cloud_internal.h" ]; then continue; fi
      if [ "${to_rank}" -eq 5 ] && [ "$inc" = "features/$name/$name.h" ]; then
        continue
      fi
      if [ "${to_rank}" -eq 5 ] && [ "$inc" = "features/$name/${name}_ports.h" ]; then
        continue
      fi
      reason="points across"
    fi
    if [ -n "$reason" ]; then
      echo "$file: include \"$inc\" $reason"
      bad=1
    fi
  done < <(sed -n -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/p' "$file")
done < <(find base platform core features host -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) 2>/dev/null | sort)

exit $bad
