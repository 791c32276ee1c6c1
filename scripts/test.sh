#!/usr/bin/env bash
# The whole test suite: a normal build with the Python package's tests, the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# threaded tests under ThreadSanitizer. Every tree is built with warnings as
# errors; a user's build never is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
jobs="$(nproc)"
# Most test cases spend their time waiting on the simulated rig rather than
# computing: four times as many run at once as there are cores (on two cores
# the suites then keep them about 60 % busy, the ASan+UBSan suite 90 %), but
# no more than 32, for the memory of that many sanitized processes.
tests="$((4 * jobs))"
[ "$tests" -gt 32 ] && tests=32

# The main build is the Release build users make (so the optimiser's warnings
# at -O3 are caught); the sanitizer builds keep line tables only (-g1), enough
# for their reports to name file and line, and optimise less: the library, the
# simulated rig and the tool at -O1, the test programs' own code, most of what
# they compile and little of what they run, not at all (-O0).
checked=(-DQP_WARNINGS_AS_ERRORS=ON -DQP_BUILD_TESTS=ON)
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQP_BUILD_BENCH=OFF "${checked[@]}"
           "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
           -DQP_TEST_COMPILE_OPTIONS=-O0)

"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release "${checked[@]}" -DQP_BUILD_BENCH=ON
# The library alone with clang, whose thread-safety analysis checks the lock
# annotations (api/frame/thread_safety.h); like every warning, its findings
# are errors.
clangxx="$("$root/scripts/clangxx.sh")"
"$root/scripts/build.sh" "$root/build-clang" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$clangxx" \
  -DCMAKE_C_COMPILER="${clangxx/++/}" -DQP_WARNINGS_AS_ERRORS=ON -DQP_BUILD_TESTS=OFF -DQP_BUILD_BENCH=OFF \
  -- quilmar_core
(cd "$root/build" && ctest --output-on-failure -j "$tests")
"$root/scripts/pytest.sh" "$root/build"

# quilmar view in a real browser: headless Chromium driven by Playwright; the
# screenshot is kept in build/browser-test/view.png.
if command -v node >/dev/null && [ -x /usr/bin/chromium ] && [ -d "$root/tests/browser/node_modules/playwright-core" ]; then
  # Its slot locks in a folder of its own: other runs on this machine have rigs of their own.
  QUILMAR_RUNTIME_DIR="$(mktemp -d)" node "$root/tests/browser/view_test.mjs" "$root/build/quilmar" "$root/build/browser-test"
else
  echo "browser test skipped: node, /usr/bin/chromium or tests/browser/node_modules is missing (scripts/setup.sh installs them)"
fi

"$root/scripts/build.sh" "$root/build-asan" "${sanitized[@]}" -DQP_SANITIZE=address,undefined
(cd "$root/build-asan" && ctest --output-on-failure -j "$tests")

# Only the test programs that hold threaded tests are built for ThreadSanitizer.
threaded=$(sed -nE 's/^qp_test\(([A-Za-z0-9_]+) .*LABELS threaded.*/\1/p' "$root/tests/CMakeLists.txt")
"$root/scripts/build.sh" "$root/build-tsan" "${sanitized[@]}" -DQP_SANITIZE=thread -- $threaded
(cd "$root/build-tsan" && ctest --output-on-failure -j "$tests" -L threaded)

# The fuzz targets, each for a short fixed time from its seed corpus.
"$root/scripts/fuzz.sh" 10
