#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need.
# Does nothing when they are all present already.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config clang lld ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3 libssl-dev openssl libasio-dev libc-ares-dev
  libsofia-sip-ua-dev libunwind-dev libicu-dev libjemalloc-dev
  sip-tester tftpd-hpa tcpdump socat gdb gzip zip unzip zstd xz-utils tzdata procps
  espeak-ng sox
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
