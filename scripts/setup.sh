#!/usr/bin/env bash
# Installs the Debian packages the build needs, skipping what is present; with "test",
# also what the tests need (the browser and a Japanese serif font, so that the pages'
# Japanese words lay out as a visitor sees them; the HTML checker's Java runtime, Node.js,
# and for the deploy kit's tests nginx, varnish, curl, openssl, systemd-analyze, dpkg-shlibdeps,
# lintian, ss and strace, and for the metrics test Prometheus with promtool).
# Safe to run again; run as root on Debian 12.
#
#   scripts/setup.sh [test]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

packages=(
  g++ cmake ninja-build git pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libbrotli-dev zlib1g-dev
)
if [[ "${1:-}" == test ]]; then
  packages+=(libgtest-dev libgmock-dev googletest libbenchmark-dev python3 clang-format
             chromium fonts-ipaexfont-mincho default-jre-headless nginx varnish curl openssl systemd dpkg-dev
             lintian
             iproute2 strace prometheus
             clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev libclang-rt-16-dev)
  # Any Node.js of version 18 or later will do; bring Debian's only when there is none.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
install_packages "${packages[@]}"
