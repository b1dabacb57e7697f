#!/usr/bin/env bash
# Installs what is missing, checks the formatting, then builds and runs every test: the
# optimised build and its tests; every page loaded in headless Chromium and checked by
# the Nu HTML Checker (screenshots in build/test/browser); the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer; the fuzz checks; and, on Debian 12, the
# build and its ctest suite again on Debian 13 (scripts/test-debian13.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
scripts/setup.sh test

jobs=$(nproc)
echo "== formatting"
scripts/format.sh

echo "== optimised build"
scripts/build.sh build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/test --output-on-failure -j "$jobs"

echo "== browser and HTML checks"
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
node tests/browser/check.mjs build/test/cmd/site/quorra-vesk-site build/test/browser

echo "== sanitizer build"
build_sanitized build/asan
export_sanitizer_options
ctest --test-dir build/asan --output-on-failure -j "$jobs"

if [[ -x scripts/fuzz.sh ]]; then
  echo "== fuzz checks"
  scripts/fuzz.sh
fi

debian_release
if ((release == 12)); then
  echo "== Debian 13"
  scripts/test-debian13.sh
fi
