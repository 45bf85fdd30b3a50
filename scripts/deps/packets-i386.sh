#!/usr/bin/env bash
# Optional: Debian's own 32-bit Boost serialization, the independent reader and
# writer the packet wire tests check our bytes against. The tests skip without it.
set -euo pipefail
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
if have g++-multilib && have libboost-serialization-dev:i386; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends g++-multilib libboost-serialization-dev:i386
