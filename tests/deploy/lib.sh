# shellcheck shell=bash
# Sourced by the deploy kit's process tests (deploy_test.sh, cache_tier_test.sh): how they
# report, stop what they started, and read the answers curl saved for them.

failures=0

log() { printf '%s\n' "$*"; }
# fail records a failed check and goes on; die ends the test.
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}
die() {
  printf 'FAIL: %s\n' "$*"
  exit 1
}

# stop_pid sends SIGTERM to pid and waits up to 25 seconds for it, then kills it.
stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 250); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# fetch OUT FUNCTION ARGS...: runs FUNCTION ARGS (a curl command) storing headers in OUT.h
# and body in OUT.b; prints the status code (000 when there was no answer).
fetch() {
  local out=$1
  shift
  "$@" -D "$out.h" -o "$out.b" -w '%{http_code}' || true
}

# headers FILE [NAMES]: the header fields of a saved answer, names in lower case, sorted,
# without those a proxy rightly owns (Date, Server, Connection, Keep-Alive), the live
# tutorial's timing, and the fields NAMES (lower-case names separated by |) adds.
headers() {
  local owned="date|server|connection|keep-alive|server-timing${2:+|$2}"
  tr -d '\r' <"$1" | sed -n '2,$p' | awk -F': ' 'NF { print tolower($1) ": " substr($0, length($1) + 3) }' |
    grep -Ev "^($owned): " | sort
}

# field_of FILE NAME: the value of the header field NAME (lower case) of a saved answer.
field_of() { headers "$1" | sed -n "s/^$2: //p"; }
