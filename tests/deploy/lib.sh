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

# finish_test PROXY_PID LOG...: the test's exit: stops the proxy and every instance (the
# associative array instance_pid), prints the end of each LOG when the test failed,
# removes $tmp and exits with the test's status. Run it as the EXIT trap.
finish_test() {
  local status=$? proxy=$1 f
  shift
  [[ -n "$proxy" ]] && stop_pid "$proxy"
  for f in "${!instance_pid[@]}"; do stop_pid "${instance_pid[$f]}"; done
  if ((status != 0)) || ((failures > 0)); then
    for f in "$@"; do
      [[ -s "$f" ]] && { log "--- $f (end)"; tail -n 20 "$f"; }
    done
  fi
  rm -rf "$tmp"
  exit "$status"
}

# readme_block SECTION N: the N-th sh block of the README's section "## SECTION", its
# subsections included: the commands the README gives, which the tests run.
readme_block() {
  awk -v title="## $1" -v n="$2" '
    /^## / { in_section = ($0 == title) }
    in_section && /^```sh$/ { block++; inside = 1; next }
    inside && /^```$/ { inside = 0; next }
    inside && block == n { print }
  ' "$src/README.md"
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

# site_routes SITE_HOST MAKER_HOST FETCH: prints "HOST METHOD PATH" for each request whose
# answer the tests compare with the instance's own: every page of the sitemap and every
# asset at both mounts, and one request of each other kind. FETCH HOST PATH prints an
# instance's answer.
site_routes() {
  local site=$1 maker=$2 fetch=$3 pages p
  pages=$("$fetch" "$site" /sitemap.xml | sed -n "s#.*<loc>https://$site\\(/[^<]*\\)</loc>.*#\\1#p")
  (($(wc -l <<<"$pages") >= 10)) || die "the sitemap lists too few pages: $pages"
  for p in $pages /news/feed.xml /assets/site.css /robots.txt /llms.txt /sitemap.xml; do
    printf '%s GET %s\n' "$site" "$p" "$site" "/quorra-vesk$p"
  done
  printf '%s\n' \
    "$site GET /.well-known/security.txt" \
    "$site GET /favicon.ico" \
    "$site GET /docs" \
    "$site GET /quorra-vesk/docs?x=1" \
    "$site GET /no/such/page/" \
    "$site POST /" \
    "$site HEAD /docs/" \
    "$maker GET /quorra-vesk?go-get=1" \
    "$maker GET /quorra-vesk/tessel?go-get=1" \
    "$maker GET /quorra-vesk/docs/"
}

# expect_same_answer NAME METHOD PATH DIRECT PROXIED [NAMES]: the answer saved as PROXIED
# (.h and .b) is the instance's, saved as DIRECT: the same body and header fields but for
# those headers drops and the NAMES it adds. The live tutorial, rendered for every
# request, may differ in its body and length only.
expect_same_answer() {
  local name=$1 method=$2 path=$3 want=$4 got=$5 owned=${6:-}
  if [[ "$path" == */docs/tutorial/ ]]; then
    diff <(headers "$want.h" "$owned" | grep -v '^content-length: ') \
      <(headers "$got.h" "$owned" | grep -v '^content-length: ') >/dev/null ||
      fail "$name: headers differ"
    return
  fi
  # curl -I writes the head where the body would go.
  [[ "$method" == HEAD ]] || cmp -s "$want.b" "$got.b" ||
    fail "$name: the body differs from the instance's"
  diff <(headers "$want.h" "$owned") <(headers "$got.h" "$owned") >"$want.diff" ||
    fail "$name: headers differ from the instance's:
$(cat "$want.diff")"
}

# security_headers FILE: the fixed security header fields of a saved answer.
security_headers() {
  headers "$1" | grep -E '^(cross-origin-|origin-agent-cluster|permissions-policy|referrer-policy|strict-transport-security|x-content-type-options|x-frame-options)'
}

# expect_own_error NAME STATUS GOT_STATUS FILE REASON: a proxy answered by itself, with its
# own text ("413 request body too large"), no cache, and the server's security headers as
# in the saved answer $own_error_reference; FILE.h and FILE.b hold the answer.
expect_own_error() {
  local name=$1 want=$2 status=$3 file=$4 reason=$5
  [[ "$status" == "$want" ]] || { fail "$name: status $status, want $want"; return; }
  [[ "$(cat "${file%.h}.b")" == "$want $reason" ]] || fail "$name: body $(head -c 100 "${file%.h}.b")"
  diff <(security_headers "$own_error_reference") <(security_headers "$file") >/dev/null ||
    fail "$name: security headers differ from the server's"
  [[ "$(field_of "$file" content-security-policy)" == "default-src 'none'"* ]] ||
    fail "$name: no content security policy"
  [[ "$(field_of "$file" cache-control)" == no-store ]] || fail "$name: cacheable"
}
