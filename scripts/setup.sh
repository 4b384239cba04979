#!/usr/bin/env bash
# Installs everything the build and tests need on a fresh Debian 12 machine.
# Safe to run again: installed packages and a verified SQLCipher cache are kept.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsodium-dev libargon2-dev argon2
  nlohmann-json3-dev libasio-dev libfmt-dev
  librust-blake3-dev b3sum
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libminiupnpc-dev libnatpmp-dev iproute2 nftables
  libglib2.0-dev libnotify-dev libayatana-appindicator3-dev dbus
  libqrencode-dev libzbar-dev zbar-tools zenity xdg-utils
  libcurl4-openssl-dev libc-ares-dev libtorrent-rasterbar-dev dnsmasq-base openssh-server openssh-client
  libvips-dev libvips-tools libexiv2-dev libheif-dev librsvg2-dev libicu-dev ffmpeg
  libdbus-1-dev python3 python3-dbusmock portaudio19-dev libxss-dev
  zlib1g-dev librsvg2-bin firefox-esr firefox-esr-l10n-ru xvfb
  libssh-dev
  tzdata
  libexif-dev
  libavcodec-dev libswresample-dev libwebrtc-audio-processing-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The machine may carry its own Node.js; Debian's npm is only a fallback.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# SQLCipher 4 amalgamation from a pinned npm package, verified by checksum.
# shellcheck source=/dev/null
. "$here/third_party/sqlcipher.pin"
cache="${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel}"
dest="$cache/sqlcipher-$SQLCIPHER_VERSION"
if [ ! -f "$dest/.verified" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "$SQLCIPHER_PACKAGE@$SQLCIPHER_VERSION" >/dev/null)
  tgz=$(ls "$tmp"/*.tgz)
  got=$(sha256sum "$tgz" | cut -d' ' -f1)
  if [ "$got" != "$SQLCIPHER_SHA256" ]; then
    echo "setup: checksum mismatch for $SQLCIPHER_PACKAGE@$SQLCIPHER_VERSION: $got" >&2
    exit 1
  fi
  tar -xzf "$tgz" -C "$tmp"
  rm -rf "$dest"
  mkdir -p "$dest"
  cp "$tmp"/package/deps/sqlcipher-amalgamation/sqlite3.c \
     "$tmp"/package/deps/sqlcipher-amalgamation/sqlite3.h \
     "$tmp"/package/deps/sqlcipher-amalgamation/VERSION.txt "$dest"/
  touch "$dest/.verified"
fi

# The terminal emulator of the extension's terminal page, from a pinned npm package,
# verified by checksum; the build copies it into the extension.
# shellcheck source=/dev/null
. "$here/third_party/xterm.pin"
xterm_dest="$cache/xterm-$XTERM_VERSION"
if [ ! -f "$xterm_dest/.verified" ]; then
  xterm_tmp=$(mktemp -d)
  (cd "$xterm_tmp" && npm pack --silent "$XTERM_PACKAGE@$XTERM_VERSION" >/dev/null)
  xterm_tgz=$(ls "$xterm_tmp"/*.tgz)
  xterm_got=$(sha256sum "$xterm_tgz" | cut -d' ' -f1)
  if [ "$xterm_got" != "$XTERM_SHA256" ]; then
    echo "setup: checksum mismatch for $XTERM_PACKAGE@$XTERM_VERSION: $xterm_got" >&2
    rm -rf "$xterm_tmp"
    exit 1
  fi
  tar -xzf "$xterm_tgz" -C "$xterm_tmp"
  rm -rf "$xterm_dest"
  mkdir -p "$xterm_dest"
  cp "$xterm_tmp"/package/lib/xterm.mjs "$xterm_tmp"/package/css/xterm.css "$xterm_tmp"/package/LICENSE "$xterm_dest"/
  rm -rf "$xterm_tmp"
  touch "$xterm_dest/.verified"
fi

# The independent peer of the group key agreement tests (test-only): ts-mls and the
# packages its cipher suite 3 needs, from the committed lock file, kept in the cache.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "setup: Node.js 20 or later is needed for the ts-mls peer (found ${node_major})" >&2
  exit 1
fi
peer_src="$here/tests/platform/mls/ts_peer"
peer="$cache/ts-mls-peer"
if ! cmp -s "$peer_src/package-lock.json" "$peer/package-lock.json" || [ ! -d "$peer/node_modules/ts-mls" ]; then
  rm -rf "$peer"
  mkdir -p "$peer"
  cp "$peer_src/package.json" "$peer_src/package-lock.json" "$peer/"
  (cd "$peer" && npm ci --silent --ignore-scripts --no-audit --no-fund >/dev/null)
fi
echo "$dest"
