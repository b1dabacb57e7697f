#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it on its defaults. Extra
# arguments are passed to the server (try --help-free flags such as -listen).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
exec build/release/cmd/site/quorra-vesk-site "$@"
