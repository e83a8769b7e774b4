#!/usr/bin/env bash
# Sets up, builds and runs every test: the core and platform tests under
# ThreadSanitizer, then unit tests, page-script tests and the end-to-end tests
# in the real engine under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

echo "== the core and platform tests under ThreadSanitizer"
cmake -S . -B build-tsan -DOZ_GTK=OFF -DOZ_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-tsan -j"$(nproc)" --target oz_core_tests oz_platform_tests
for suite in oz_core_tests oz_platform_tests; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build-tsan/tests/$suite"
done

echo "== unit, page-script and end-to-end tests"
ctest --test-dir build --output-on-failure -j"$(nproc)"
