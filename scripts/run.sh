#!/usr/bin/env bash
# The main job on the simulated rig: installs and builds only what running
# needs (the library, the simulated rig and the tool), lists the default
# simulated chassis, then makes a short recording of the probes of the first
# base station and prints its summary. scripts/test.sh installs and builds the
# rest (tests, benchmarks, the browser test's packages).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" run
options=()
# A fresh tree is configured without the tests and benchmarks; a tree that
# scripts/test.sh configured keeps its settings.
[ -f "$root/build/build.ninja" ] || options=(-DCMAKE_BUILD_TYPE=Release -DQP_BUILD_TESTS=OFF -DQP_BUILD_BENCH=OFF)
"$root/scripts/build.sh" "$root/build" "${options[@]}" -- quilmarapi FpgaManager quilmar
cd "$root/build"
./quilmar scan
./quilmar record --seconds "${QP_RECORD_SECONDS:-3}" --out "$root/build/recording.bin" --force
