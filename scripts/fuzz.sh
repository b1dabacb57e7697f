#!/usr/bin/env bash
# Runs the runtime's random-input property checks (text repair, escaping, the URL rule)
# with many more iterations than the unit suite, under AddressSanitizer and
# UndefinedBehaviorSanitizer. The seeds are fixed, so a failure repeats; the run is cut
# off after one minute. scripts/fuzz.sh [build dir], default build/asan.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/asan}
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_WERROR=ON >/dev/null
fi
cmake --build "$dir" --target tessel_test
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  TESSEL_PROPERTY_ITERATIONS="${TESSEL_PROPERTY_ITERATIONS:-100000}" \
  timeout 60 "$dir/tessel/tessel_test" --gtest_filter='PropertyTest.*' --gtest_brief=1
