#!/usr/bin/env bash
# setup.sh [run]: installs on a Debian 12 machine (run as root, or with sudo
# available) what the build and the tests need: the Debian packages, Node.js
# where it is missing, and the browser test's Playwright (tests/browser, from
# its lock file). With "run", only what building and running the library, the
# simulated rig and the tool needs (scripts/run.sh). Does nothing when
# everything is already there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-all}"
case "$mode" in
  run|all) ;;
  *) echo "usage: scripts/setup.sh [run]" >&2; exit 2 ;;
esac
# The library, the simulated rig and the tool (the tool's live view links
# cpp-httplib's library; OpenSSL's SHA-256 names calibration files in sidecars).
packages=(build-essential cmake ninja-build pkgconf libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev)
if [ "$mode" = all ]; then
  # The tests and benchmarks. python3-*: the Python package and its tests run
  # with Debian's /usr/bin/python3, the interpreter these packages belong to
  # (python3-neo: quilmar.neo and Neo's own RawIO checks in its tests).
  # clang-16 and its runtime libraries build the fuzz targets (scripts/fuzz.sh);
  # Chromium runs the browser test.
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev binutils python3 python3-numpy python3-matplotlib
             python3-pytest python3-neo clang-16 libclang-rt-16-dev chromium libfftw3-dev)
  # Node.js and npm run the browser test; a machine that has them from
  # elsewhere keeps its own.
  command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
fi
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
[ "$mode" = run ] && exit 0
# Playwright's library only: the test drives the system's Chromium and never
# downloads a browser of its own.
browser="$root/tests/browser"
if [ ! -f "$browser/node_modules/.package-lock.json" ] || [ "$browser/package-lock.json" -nt "$browser/node_modules/.package-lock.json" ]; then
  echo "installing the browser test's packages into tests/browser/node_modules"
  (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
