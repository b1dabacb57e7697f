#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it on its defaults. Extra
# arguments are passed to the server (try --help-free flags such as -listen).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
scripts/setup.sh
site=$(build_site build/release)
exec "$site" "$@"
