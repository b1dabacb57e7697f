#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the root project's fuzz build (-DQV_FUZZ=ON:
# the release's clang and libc++ under AddressSanitizer and UndefinedBehaviorSanitizer, the same
# libraries as the server) in build/fuzz, and runs each for SECONDS (default 5) from its seed
# corpus and dictionary; new inputs go to build/fuzz/corpus/, never into the repository.
# Then it runs the runtime's random-input property checks. Any finding fails the run and
# leaves the input in build/fuzz/artifacts/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 600 request_parser
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
debian_release || exit 1
seconds=${1:-5}
shift || true
dir=build/fuzz
targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# A tree configured from another source directory is configured afresh; its corpus and
# artifacts stay.
fresh=()
grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$dir/CMakeCache.txt" 2>/dev/null || fresh=(--fresh)
configure_build "$dir" "${fresh[@]}" -DQV_FUZZ=ON "-DCMAKE_CXX_COMPILER=clang++-$llvm_version" "${launcher[@]}"
cmake --build "$dir" --target "${targets[@]/%/_fuzz}"
mkdir -p "$dir/artifacts"
export_sanitizer_options
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  dict=()
  [[ -f "fuzz/$t.dict" ]] && dict=(-dict="fuzz/$t.dict")
  echo "== fuzz $t for ${seconds}s"
  "$dir/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" "${dict[@]}" \
    "$dir/corpus/$t" "fuzz/corpus/$t" 2>"$dir/$t.log" || {
    tail -n 40 "$dir/$t.log" >&2
    exit 1
  }
  grep -E '^#[0-9]+.*DONE|stat::number_of_executed_units|stat::average_exec_per_sec' \
    "$dir/$t.log" || true
done

if ((${#@} == 0)); then
  asan=build/asan
  build_sanitized "$asan" tessel_test
  TESSEL_PROPERTY_ITERATIONS="${TESSEL_PROPERTY_ITERATIONS:-100000}" \
    timeout 60 "$asan/tessel/tessel_test" --gtest_filter='PropertyTest.*' --gtest_brief=1
fi
