#!/usr/bin/env bash
# The main job on the simulated rig: builds the library, the simulated rig and
# the tool, lists the default simulated chassis, then makes a short recording of
# the probes of the first base station and prints its summary.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd "$root/build"
./quilmar scan
./quilmar record --seconds "${QP_RECORD_SECONDS:-3}" --out "$root/build/recording.bin" --force
