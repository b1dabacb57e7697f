#!/usr/bin/env bash
# instructions.sh counts the machine instructions the site spends per request, under
# callgrind, which counts the same for the same binary and input however busy the
# machine is: the figure to compare two builds by when the machine is shared.
#
#   bench/instructions.sh BINARY [PATH...]     (default paths: /healthz /docs/)
#   HEADER='If-None-Match: "..."' bench/instructions.sh BINARY /docs/   (a 304)
#
# HEADER, when set, is one more header field line sent with every request. The crypto
# library's SHA extensions are off (OPENSSL_ia32cap masks them), so that the SHA-256 of an
# entity tag counts the same whether or not this valgrind emulates them.
# For each path it serves N1 and then N2 keep-alive requests (8 connections, loopback,
# default 1000 and 5000) in two runs, and divides the difference of the two totals by
# N2 - N1, so that start-up and shutdown cancel out.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
require instructions.sh "apt-get install valgrind" valgrind callgrind_annotate
counting_runs instructions.sh "$@"
export OPENSSL_ia32cap=:~0x20000000

# total BINARY N PATH prints the instructions of one whole run.
total() {
  serve_keep_alive instructions.sh "$2" "$3" \
    valgrind --tool=callgrind --callgrind-out-file="$tmp/out" "$1" -listen '{addr}' || exit 1
  # awk reads to the end: stopping early would fail the pipe.
  callgrind_annotate "$tmp/out" | awk '/PROGRAM TOTALS/ && !n++ {gsub(",", "", $1); print $1}'
}

for path in "${paths[@]}"; do
  a=$(total "$bin" "$n1" "$path")
  b=$(total "$bin" "$n2" "$path")
  echo "$path: $(((b - a) / (n2 - n1))) instructions per request"
done
