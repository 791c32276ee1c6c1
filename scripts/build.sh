#!/usr/bin/env bash
# build.sh DIR [cmake options...] [-- targets...]: configures DIR with the
# options (a configured DIR takes the new options) and builds it; with targets
# after "--", builds only those. CMAKE_BUILD_PARALLEL_LEVEL sets the number of
# jobs (default: every core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
options=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
[ $# -gt 0 ] && shift
cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" >/dev/null
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
if [ $# -gt 0 ]; then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
