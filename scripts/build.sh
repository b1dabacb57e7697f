#!/usr/bin/env bash
# Configures and builds one tree, with warnings as errors:
#   scripts/build.sh DIR [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
configure_build "$@"
cmake --build "$1"
