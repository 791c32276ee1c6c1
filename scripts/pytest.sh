#!/usr/bin/env bash
# pytest.sh [BUILD_DIR] [pytest arguments...]: the Python package's tests
# against a build (default build/), with Debian's interpreter, whatever python3
# is first on PATH: numpy, matplotlib and pytest are installed for that one.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
[ $# -gt 0 ] && shift
QUILMAR_BUILD="$build" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/python/tests" "$@"
rc=$?
# Exit status 5 is "no tests collected": a suite that ran nothing has not passed.
if [ "$rc" -eq 5 ]; then
  echo "pytest.sh: no Python tests were collected from $root/python/tests" >&2
  exit 1
fi
exit "$rc"
