#!/usr/bin/env bash
# Makes the private browser copy that korvel brands and starts: Debian's firefox-esr
# copied into <data dir>/firefox. The real executable is copied (not the wrapper
# link), and the folders that Debian links elsewhere and that the launcher writes into
# (distribution, browser/chrome, browser/defaults) become real folders of the copy.
#
# Usage: install-firefox.sh [--if-missing] [DATA_DIR]   (default: the launcher's data
# directory); --if-missing keeps a copy that is already there.
set -euo pipefail

if_missing=0
if [ "${1:-}" = --if-missing ]; then
  if_missing=1
  shift
fi

src=${KORVEL_FIREFOX_SOURCE:-/usr/lib/firefox-esr}
if [ $# -ge 1 ]; then
  data=$1
elif [ -n "${LOCALAPPDATA:-}" ]; then
  data=$LOCALAPPDATA/KorvelBrowser
elif [ -n "${XDG_DATA_HOME:-}" ] && [ "${XDG_DATA_HOME:0:1}" = / ]; then
  data=$XDG_DATA_HOME/KorvelBrowser
else
  data=$HOME/.local/share/KorvelBrowser
fi
if [ ! -x "$src/firefox-esr" ]; then
  echo "install-firefox.sh: нет $src/firefox-esr — установите пакеты firefox-esr и firefox-esr-l10n-ru" >&2
  exit 1
fi

dest=$data/firefox
if [ "$if_missing" -eq 1 ] && [ -x "$dest/firefox-esr" ]; then
  echo "$dest/firefox-esr"
  exit 0
fi
umask 077
mkdir -p "$data"
chmod go-w "$data"
tmp=$(mktemp -d "$data/.firefox-new.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# -L makes every link real: the executable, the linked folders and what lies in them.
cp -RL "$src/." "$tmp/"
chmod -R u+w,go-w "$tmp"
rm -rf "$dest.old"
if [ -e "$dest" ]; then mv "$dest" "$dest.old"; fi
mv "$tmp" "$dest"
trap - EXIT
rm -rf "$dest.old"
echo "$dest/firefox-esr"
