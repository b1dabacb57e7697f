#!/usr/bin/env bash
# Checks that every hand-written C++ file is formatted as .clang-format says; with
# --fix, formats them. Generated components and generator test data are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v -e '_tessel\.' -e '/testdata/')
if [[ "${1:-}" == --fix ]]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run -Werror "${files[@]}"
fi
