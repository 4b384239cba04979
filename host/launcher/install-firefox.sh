#!/usr/bin/env bash
# Makes the private browser copy that korvel brands and starts: Debian's firefox-esr
# copied into <data dir>/firefox. The real executable is copied (not the wrapper
# link), and the folders that Debian links elsewhere and that the launcher writes into
# (distribution, browser/chrome, browser/defaults) become real folders of the copy.
#
# Usage: install-firefox.sh [DATA_DIR]   (default: the launcher's data directory)
set -euo pipefail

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

umask 077
mkdir -p "$data"
chmod go-w "$data"
dest=$data/firefox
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
