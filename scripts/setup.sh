#!/usr/bin/env bash
# Installs the packages the build needs on a Debian 12 machine (run as root,
# or with sudo available). Does nothing when everything is already there.
set -euo pipefail
# python3-*: the Python package and its tests run with Debian's /usr/bin/python3,
# the interpreter these packages belong to.
packages=(build-essential cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev binutils libcli11-dev pkgconf
          nlohmann-json3-dev python3 python3-numpy python3-matplotlib python3-pytest libfftw3-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
