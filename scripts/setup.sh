#!/usr/bin/env bash
# Installs the Debian packages the build needs, skipping what is present; with "test",
# also what the tests need (the browser and a Japanese serif font, so that the pages'
# Japanese words lay out as a visitor sees them; the HTML checker's Java runtime, Node.js,
# and for the deploy kit's tests nginx, varnish, curl, openssl, systemd-analyze, dpkg-shlibdeps,
# lintian, ss and strace, for the metrics test Prometheus with promtool, the formatter,
# clang with libc++ and libFuzzer for the fuzz build, and debootstrap and rsync for the
# Debian 13 stage). The names of Boost and clang follow the release.
# Safe to run again; run as root on Debian 12 or 13.
#
#   scripts/setup.sh [test]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
debian_release || exit 1

packages=(
  g++ cmake ninja-build git pkg-config
  "libboost$boost_version-dev" "libboost-url$boost_version-dev" "libboost-json$boost_version-dev"
  libssl-dev libbrotli-dev zlib1g-dev
)
if [[ "${1:-}" == test ]]; then
  packages+=(libgtest-dev libgmock-dev googletest libbenchmark-dev python3
             chromium fonts-ipaexfont-mincho default-jre-headless nginx varnish curl openssl systemd dpkg-dev
             lintian
             iproute2 strace prometheus debootstrap rsync
             "clang-$llvm_version" "libc++-$llvm_version-dev" "libc++abi-$llvm_version-dev"
             "libfuzzer-$llvm_version-dev" "libclang-rt-$llvm_version-dev")
  # The one formatter the code is checked with, where the release packages it.
  ((release == 12)) && packages+=("clang-format-$formatter_version")
  # Any Node.js of version 18 or later will do; bring Debian's only when there is none.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
install_packages "${packages[@]}"
