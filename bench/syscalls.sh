#!/usr/bin/env bash
# syscalls.sh counts the system calls the site makes per request, by name, under strace.
# Most counts depend only on the binary and the requests; those of calls that wait for
# events or find nothing ready (epoll_wait, reads failing with EAGAIN) also follow the
# timing of the run.
#
#   bench/syscalls.sh BINARY [PATH...]     (default paths: /healthz /docs/)
#   HEADER='If-None-Match: "..."' bench/syscalls.sh BINARY /docs/   (a 304)
#   HEADER='Accept-Encoding: br' bench/syscalls.sh BINARY /docs/
#
# HEADER, when set, is one more header field line sent with every request.
# For each path it serves N1 and then N2 keep-alive requests (8 connections, loopback,
# default 1000 and 5000) in two runs, each traced with all the server's threads, and
# divides the difference of each call's two counts by N2 - N1, so that start-up and
# shutdown cancel out. Calls that round to 0.00 per request are left out.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
require syscalls.sh "apt-get install strace" strace
counting_runs syscalls.sh "$@"

# counts BINARY N PATH prints, for one whole run, a line "NAME CALLS ERRORS" for each
# system call, the last one named total.
counts() {
  serve_keep_alive syscalls.sh "$2" "$3" --traced \
    strace -f -c -o "$tmp/out" "$1" -listen '{addr}' || exit 1
  # Rows between the first two rules and the total after the second; a call that never
  # failed has an empty errors column.
  awk '/^-/ {rule++; next} rule {print $NF, $4, NF == 6 ? $5 : 0}' "$tmp/out"
}

for path in "${paths[@]}"; do
  counts "$bin" "$n1" "$path" >"$tmp/a"
  counts "$bin" "$n2" "$path" >"$tmp/b"
  echo "$path: system calls per request"
  printf '%10s %10s  %s\n' calls errors name
  # A call in only one of the runs counts 0 in the other.
  awk -v d=$((n2 - n1)) '
    FNR == NR {calls[$1] = -$2; errors[$1] = -$3; next}
    {calls[$1] += $2; errors[$1] += $3}
    # per prints n per request to two decimals, a tiny negative as 0.00.
    function per(n) { n = sprintf("%.2f", n / d); return n == "-0.00" ? "0.00" : n }
    END {
      for (name in calls) {
        line = sprintf("%10s %10s  %s", per(calls[name]), per(errors[name]), name)
        if (name == "total") total = line
        else if (per(calls[name]) != "0.00") print line | "sort -k1,1nr -k3"
      }
      close("sort -k1,1nr -k3")
      print total
    }' "$tmp/a" "$tmp/b"
done
