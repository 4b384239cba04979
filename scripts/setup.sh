#!/usr/bin/env bash
# Installs what the programs need on a fresh Debian 12 machine; with --tests also what
# only the tests use. Safe to run again: installed packages and verified downloads in
# the cache are kept.
#
#   setup.sh             Debian packages of the build and the programs, the SQLCipher
#                        amalgamation (scripts/run.sh)
#   setup.sh --tests     the above, Debian packages of the tests, a pinned Node.js and the
#                        ts-mls peer of the group key agreement tests (scripts/test.sh)
#   setup.sh --cache-dir prints the cache folder and does nothing else
#
# The cache folder is $KORVEL_CACHE_DIR, else $XDG_CACHE_HOME/korvel, else
# ~/.cache/korvel; cmake/cache_dir.cmake follows the same rule for the build.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache="${KORVEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/korvel}"

tests=0
for a in "$@"; do
  case "$a" in
    --tests) tests=1 ;;
    --cache-dir) echo "$cache"; exit 0 ;;
    -h|--help) sed -n '2,13s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "setup: unknown argument «$a» (see setup.sh --help)" >&2; exit 2 ;;
  esac
done

# The build, the programs at run time (the browser, ffmpeg for calls, zenity for
# dialogs, dbus for notifications, pkill for the README's stop command), and npm as the
# client that fetches the pinned SQLCipher package.
packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libssl-dev libsodium-dev libargon2-dev
  nlohmann-json3-dev libasio-dev libfmt-dev
  librust-blake3-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libminiupnpc-dev libnatpmp-dev
  libglib2.0-dev libnotify-dev libayatana-appindicator3-dev dbus
  libqrencode-dev libzbar-dev zenity xdg-utils
  libcurl4-openssl-dev libc-ares-dev libtorrent-rasterbar-dev openssh-client
  libvips-dev libvips-tools libexiv2-dev libheif-dev librsvg2-dev libicu-dev ffmpeg
  libdbus-1-dev python3 portaudio19-dev libxss-dev procps
  zlib1g-dev librsvg2-bin firefox-esr firefox-esr-l10n-ru
  libssh-dev
  tzdata
  libexif-dev
  libavcodec-dev libswresample-dev libwebrtc-audio-processing-dev
)
# Only the tests use these: the test framework and benchmarks, reference tools the
# tests compare against (argon2, b3sum, zbarimg, unzip), network namespaces and their services,
# a virtual display and a mock D-Bus for the desktop tests, a debugger that shows where a
# hung test stands.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  argon2 b3sum zbar-tools unzip procps
  iproute2 nftables dnsmasq-base openssh-server
  python3-dbusmock xvfb gdb
)

wanted=("${packages[@]}")
[ "$tests" -eq 1 ] && wanted+=("${test_packages[@]}")
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Any npm client will do (the machine may carry its own); Debian's is the fallback.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Fetches a pinned npm package into $tmp/NAME and checks its checksum; sets $tgz to the
# tarball's path.
fetch_pinned() {  # package version sha256 name
  local dir="$tmp/$4" got
  mkdir -p "$dir"
  if ! (cd "$dir" && npm pack --loglevel=error "$1@$2" >/dev/null); then
    echo "setup: npm could not fetch $1@$2" >&2
    exit 1
  fi
  tgz="$dir/$(cd "$dir" && ls -- *.tgz)"
  got=$(sha256sum "$tgz" | cut -d' ' -f1)
  if [ "$got" != "$3" ]; then
    echo "setup: checksum mismatch for $1@$2: $got" >&2
    exit 1
  fi
}

# SQLCipher 4 amalgamation from a pinned npm package, verified by checksum.
# shellcheck source=/dev/null
. "$here/third_party/sqlcipher.pin"
dest="$cache/sqlcipher-$SQLCIPHER_VERSION"
if [ ! -f "$dest/.verified" ]; then
  fetch_pinned "$SQLCIPHER_PACKAGE" "$SQLCIPHER_VERSION" "$SQLCIPHER_SHA256" sqlcipher
  tar -xzf "$tgz" -C "$tmp/sqlcipher"
  rm -rf "$dest"
  mkdir -p "$dest"
  src="$tmp/sqlcipher/package/deps/sqlcipher-amalgamation"
  cp "$src/sqlite3.c" "$src/sqlite3.h" "$src/VERSION.txt" "$dest"/
  touch "$dest/.verified"
fi

# The terminal emulator of the extension's terminal page, from a pinned npm package,
# verified by checksum; the build copies it into the extension.
# shellcheck source=/dev/null
. "$here/third_party/xterm.pin"
xterm_dest="$cache/xterm-$XTERM_VERSION"
if [ ! -f "$xterm_dest/.verified" ]; then
  fetch_pinned "$XTERM_PACKAGE" "$XTERM_VERSION" "$XTERM_SHA256" xterm
  tar -xzf "$tgz" -C "$tmp/xterm"
  rm -rf "$xterm_dest"
  mkdir -p "$xterm_dest"
  cp "$tmp"/xterm/package/lib/xterm.mjs "$tmp"/xterm/package/css/xterm.css "$tmp"/xterm/package/LICENSE "$xterm_dest"/
  touch "$xterm_dest/.verified"
fi

if [ "$tests" -eq 1 ]; then
  # Node.js for the ts-mls peer, whatever Node the machine has (Debian 12's is 18, too
  # old for ts-mls): the official binary as the npm registry ships it, pinned by version
  # and checksum, kept in the cache. The tests run this node and no other.
  # shellcheck source=/dev/null
  . "$here/third_party/node.pin"
  if [ "$(uname -m)" != x86_64 ]; then
    echo "setup: the pinned Node.js ($NODE_PACKAGE) is for x86_64; this machine is $(uname -m)" >&2
    exit 1
  fi
  node_dir="$cache/node-$NODE_VERSION"
  if [ ! -f "$node_dir/.verified" ]; then
    fetch_pinned "$NODE_PACKAGE" "$NODE_VERSION" "$NODE_SHA256" node
    tar -xzf "$tgz" -C "$tmp/node" package/bin/node package/LICENSE
    rm -rf "$node_dir"
    mkdir -p "$node_dir/bin"
    cp "$tmp/node/package/bin/node" "$node_dir/bin/node"
    cp "$tmp/node/package/LICENSE" "$node_dir/LICENSE"
    chmod 0755 "$node_dir/bin/node"
    touch "$node_dir/.verified"
  fi

  # The independent peer of the group key agreement tests: ts-mls and the packages its
  # cipher suite 3 needs, from the committed lock file, installed by npm running on the
  # pinned node.
  peer_src="$here/tests/platform/mls/ts_peer"
  peer="$cache/ts-mls-peer"
  # The pinned node trusts only the certificates built into it, Debian's node the machine's
  # store: it gets the machine's store too, so a registry reached through a proxy that the
  # machine trusts serves both npm runs.
  ca_store=/etc/ssl/certs/ca-certificates.crt
  if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r "$ca_store" ]; then export NODE_EXTRA_CA_CERTS="$ca_store"; fi
  if ! cmp -s "$peer_src/package-lock.json" "$peer/package-lock.json" || [ ! -d "$peer/node_modules/ts-mls" ]; then
    rm -rf "$peer"
    mkdir -p "$peer"
    cp "$peer_src/package.json" "$peer_src/package-lock.json" "$peer/"
    (cd "$peer" && PATH="$node_dir/bin:$PATH" npm ci --loglevel=error --ignore-scripts --no-audit --no-fund >/dev/null)
  fi
fi
echo "$dest"
