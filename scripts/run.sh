#!/usr/bin/env bash
# The main job on the simulated rig: builds the library, the simulated rig and
# the tool, then runs the tool against the default simulated chassis.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd "$root/build"
./quilmar scan
