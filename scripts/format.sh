#!/usr/bin/env bash
# Checks that every hand-written C++ file is formatted as .clang-format says, by the one
# clang-format version the code is held to (another version formats some lines otherwise);
# with --fix, formats them. Generated components and generator test data are left alone.
# Where that version is not installed (Debian 13 packages none), the check says so and
# passes; on Debian 12, where scripts/setup.sh test installs it, it is required.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
formatter=clang-format-$formatter_version
if ! command -v "$formatter" >/dev/null; then
  release=
  debian_release 2>/dev/null || true
  [[ "$release" != 12 ]] || require format "scripts/setup.sh test installs it" "$formatter"
  echo "format: $formatter is not installed here; formatting not checked" >&2
  exit 0
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v -e '_tessel\.' -e '/testdata/')
if [[ "${1:-}" == --fix ]]; then
  "$formatter" -i "${files[@]}"
else
  "$formatter" --dry-run -Werror "${files[@]}"
fi
