#!/usr/bin/env bash
# The cache tier end to end: varnishd with the site's VCL (deploy/varnish/) in front of two
# instances on two loopback addresses, standing in for two hosts, and curl over HTTP/1.1:
#
#   1. every route, in each coding (identity, gzip, br), answers through the cache as the
#      instance answers, byte for byte but for the fields a cache owns (Date, Age, Via,
#      X-Varnish) and the live tutorial's timing; a second request is a hit when the site
#      marks the answer public, and never is otherwise (the live tutorial among them);
#   2. Accept-Encoding is reduced to the coding the site itself would choose;
#   3. If-None-Match with each representation's own tag gets 304 from the cache;
#   4. the probes get 404 and the nginx site's own text, whatever their spelling;
#   5. each instance restarts in turn under a bounded request loop: it drains, the cache
#      takes it out of its pool, it starts again and the cache takes it back before the
#      next one restarts. No request may fail;
#   6. with both instances gone, cached pages are still served, and the rest gets 503
#      and the nginx site's own text.
#
# Everything listens on loopback; every process started here is stopped by its PID on
# exit, and every wait is bounded. Without varnishd the test is skipped (status 77).
#
#   cache_tier_test.sh SOURCE_DIR BUILD_DIR SITE_HOST MAKER_HOST
set -euo pipefail

src=$1
build=$2
site_host=$3
maker_host=$4
command -v varnishd >/dev/null || {
  echo "varnishd is missing (scripts/setup.sh test installs it); skipped"
  exit 77
}
# Borrowed ports and the cache tier's VCL with its hosts, shared with the benchmark of
# the tier.
source "$src/scripts/lib.sh"
source "$src/tests/deploy/lib.sh"

site=$build/cmd/site/quorra-vesk-site
tmp=$(mktemp -d /tmp/qv-cache.XXXXXX)
chmod 755 "$tmp"  # varnishd's worker runs as its own user
declare -A instance_pid  # address -> PID of the running instance
varnish_pid=
hosts=(127.0.0.2 127.0.0.3)

trap 'finish_test "$varnish_pid" "$tmp"/site-*.log "$tmp/varnishd.log"' EXIT

# One port for the instances and one for varnishd (on 127.0.0.1), each free a moment ago
# on every address they will listen on.
read -r port cache_port < <(free_ports 2 127.0.0.1 "${hosts[@]}")

# start_instance ADDRESS starts an instance listening on ADDRESS:port.
start_instance() {
  "$site" -listen "$1:$port" 2>>"$tmp/site-$1.log" &
  instance_pid[$1]=$!
}
# wait_ready ADDRESS waits up to 30 seconds for the instance to answer /readyz with 200,
# asked as the cache's probe asks (a loopback address other than 127.0.0.1 is no allowed
# Host name).
wait_ready() {
  curl -fsS -o /dev/null --max-time 5 --retry 30 --retry-delay 1 --retry-all-errors \
    -H "Host: localhost" "http://$1:$port/readyz"
}
# pool_waits ADDRESS HEALTH waits up to 30 seconds for the cache's probe to count the host
# at ADDRESS healthy or sick.
pool_waits() {
  local name=host_${1//./_}
  for _ in $(seq 300); do
    varnishadm -n "$tmp/varnish" backend.list 2>/dev/null | grep -Eq "\\.$name +probe +[0-9/]+ +$2" &&
      return 0
    sleep 0.1
  done
  return 1
}

log "== start"
for a in "${hosts[@]}"; do start_instance "$a"; done
for a in "${hosts[@]}"; do wait_ready "$a" || die "the instance on $a:$port never became ready"; done

# The site's VCL, with the two stand-in hosts declared beside it as an operator does.
cache_tier_vcl "$tmp/vcl" "$port" "${hosts[@]}"
varnishd -F -n "$tmp/varnish" -a "127.0.0.1:$cache_port" -T 127.0.0.1:0 -f "$tmp/vcl/quorra-vesk-site.vcl" \
  -s malloc,64m -p http_gzip_support=off -p backend_idle_timeout=50 >"$tmp/varnishd.log" 2>&1 &
varnish_pid=$!
curl -sS -o /dev/null --max-time 5 --retry 30 --retry-delay 1 --retry-all-errors \
  -H "Host: $site_host" "http://127.0.0.1:$cache_port/" || die "varnishd does not answer"
for a in "${hosts[@]}"; do pool_waits "$a" healthy || die "the cache never took $a into its pool"; done

# cached HOST PATH [curl options]: the answer through the cache.
cached() {
  local host=$1 path=$2
  shift 2
  curl -sS --max-time 10 --http1.1 -H "Host: $host" "$@" "http://127.0.0.1:$cache_port$path"
}
# direct HOST PATH [curl options]: the first instance's own answer.
direct() {
  local host=$1 path=$2
  shift 2
  curl -sS --max-time 10 --http1.1 -H "Host: $host" "$@" "http://${hosts[0]}:$port$path"
}
# is_hit FILE: the saved answer came from the cache (X-Varnish names the request that
# stored it as well as this one).
is_hit() { grep -Eqi $'^x-varnish: [0-9]+ [0-9]+\r?$' "$1"; }

# ---------------------------------------------------------------------------------------
log "== every route in every coding"
routes=$(site_routes "$site_host" "$maker_host" direct)
mapfile -t cases <<<"$routes"
checked=0
hits=0
for c in "${cases[@]}"; do
  read -r host method path <<<"$c"
  if [[ "$method" == HEAD ]]; then m=(-I); else m=(-X "$method"); fi
  for coding in identity gzip br; do
    ae=()
    [[ "$coding" == identity ]] || ae=(-H "Accept-Encoding: $coding")
    name="$method $host$path ($coding)"
    checked=$((checked + 1))
    want_status=$(fetch "$tmp/direct" direct "$host" "$path" "${m[@]}" "${ae[@]}")
    first_status=$(fetch "$tmp/first" cached "$host" "$path" "${m[@]}" "${ae[@]}")
    got_status=$(fetch "$tmp/again" cached "$host" "$path" "${m[@]}" "${ae[@]}")
    if [[ "$got_status" != "$want_status" || "$first_status" != "$want_status" ||
      "$want_status" == 000 ]]; then
      fail "$name: status $first_status, then $got_status; the instance answers $want_status"
      continue
    fi
    if grep -qi '^cache-control: public' "$tmp/direct.h"; then
      if is_hit "$tmp/again.h"; then hits=$((hits + 1)); else fail "$name: not a hit the second time"; fi
    else
      ! is_hit "$tmp/first.h" && ! is_hit "$tmp/again.h" || fail "$name: cached, but the site says no-store"
    fi
    # The fields a cache owns aside, the second answer is the instance's.
    expect_same_answer "$name" "$method" "$path" "$tmp/direct" "$tmp/again" "age|via|x-varnish"
  done
done
log "$checked answers through the cache match the instance's; $hits second requests were hits"

# ---------------------------------------------------------------------------------------
log "== codings"
# The coding each Accept-Encoding gets through the cache is the one the site chooses: the
# site's own compressed forms (brotli above all) survive with their strong tags. The one
# known difference, weights other than 0 between codings (br;q=0.5, gzip), is left out.
# Each field comes down to one of the three copies already cached, so each is a hit.
for ae in "gzip, deflate, br" "br;q=0, gzip" "BR" "x-gzip" "*" "*;q=0" "identity" \
  "gzip;q=0, br;q=0" "deflate" "br;q=0., gzip" "gzip;q=1.0, br;q=0.000" "br, *;q=0" \
  "garbage;;" "br ; q=1" "gzip,,br" "br;q=2" "br;q=0.5, gzip;q=0.5"; do
  fetch "$tmp/d" direct "$site_host" /docs/ -H "Accept-Encoding: $ae" >/dev/null
  fetch "$tmp/c" cached "$site_host" /docs/ -H "Accept-Encoding: $ae" >/dev/null
  want=$(field_of "$tmp/d.h" content-encoding)
  [[ "$(field_of "$tmp/c.h" content-encoding)" == "$want" ]] ||
    fail "Accept-Encoding '$ae': '$(field_of "$tmp/c.h" content-encoding)', the site sends '$want'"
  [[ "$(field_of "$tmp/c.h" etag)" == "$(field_of "$tmp/d.h" etag)" ]] ||
    fail "Accept-Encoding '$ae': the entity tag is not the site's"
  cmp -s "$tmp/d.b" "$tmp/c.b" || fail "Accept-Encoding '$ae': the body is not the site's"
  is_hit "$tmp/c.h" || fail "Accept-Encoding '$ae': not one of the cached copies"
done
fetch "$tmp/c" cached "$site_host" /docs/ -H "Accept-Encoding: gzip, deflate, br" >/dev/null
[[ "$(field_of "$tmp/c.h" content-encoding)" == br ]] || fail "a browser gets no brotli"

# Each representation revalidates with its own tag, from the cache.
for path in /docs/ /assets/site.css /news/feed.xml /favicon.ico; do
  for coding in identity gzip br; do
    ae=()
    [[ "$coding" == identity ]] || ae=(-H "Accept-Encoding: $coding")
    fetch "$tmp/c" cached "$site_host" "$path" "${ae[@]}" >/dev/null
    etag=$(field_of "$tmp/c.h" etag)
    [[ "$etag" == \"*\" ]] || { fail "$path ($coding): entity tag $etag is not strong"; continue; }
    s=$(fetch "$tmp/r" cached "$site_host" "$path" "${ae[@]}" -H "If-None-Match: $etag")
    [[ "$s" == 304 ]] && is_hit "$tmp/r.h" || fail "$path ($coding): revalidation answered $s"
    [[ "$(field_of "$tmp/r.h" etag)" == "$etag" ]] || fail "$path ($coding): 304 with another tag"
  done
done

# ---------------------------------------------------------------------------------------
log "== probes"
fetch "$tmp/site" direct "$site_host" / >/dev/null
own_error_reference=$tmp/site.h
for target in /healthz /readyz "/healthz?x=1" /%68ealthz /ready%7A /ready%7a \
  "http://$site_host/readyz"; do
  s=$(fetch "$tmp/e" cached "$site_host" / --request-target "$target")
  expect_own_error "$target" 404 "$s" "$tmp/e.h" "not found"
done
s=$(fetch "$tmp/e" cached "$maker_host" /healthz)
expect_own_error "/healthz on the maker's host" 404 "$s" "$tmp/e.h" "not found"

# ---------------------------------------------------------------------------------------
log "== rolling restart"
# Two clients, each on one kept-alive connection, ask in turn for a cached page and for
# answers every host must make (the live tutorial at both mounts, the not-found page),
# until both restarts are over: at most 60 seconds and 24,000 requests each.
for _ in $(seq 30); do
  for path in / /docs/tutorial/ /quorra-vesk/docs/tutorial/ /no/such/page; do
    printf 'url = "http://127.0.0.1:%s%s"\noutput = "/dev/null"\n' "$cache_port" "$path"
  done
done >"$tmp/urls"
load() {
  local end=$((SECONDS + 60))
  for _ in $(seq 200); do
    [[ -e "$tmp/stop" ]] || ((SECONDS >= end)) && break
    curl -s --http1.1 --max-time 10 -H "Host: $site_host" -w '%{http_code}\n' -K "$tmp/urls" || true
  done
}
load >"$tmp/codes-1" &
load_1=$!
load >"$tmp/codes-2" &
load_2=$!
sleep 1
# counter NAME: a counter of varnishd's.
counter() { varnishstat -n "$tmp/varnish" -1 -f "MAIN.$1" | awk '{ print $2 }'; }
failed_before=$(counter backend_fail)
before=("${instance_pid[@]}")
restart_start=$SECONDS
for a in "${hosts[@]}"; do
  stop_pid "${instance_pid[$a]}"
  pool_waits "$a" sick || fail "the cache kept $a in its pool while it was down"
  start_instance "$a"
  wait_ready "$a" || fail "instance on $a not ready after its restart"
  pool_waits "$a" healthy || fail "the cache did not take $a back into its pool"
done
restart_seconds=$((SECONDS - restart_start))
sleep 1
touch "$tmp/stop"
wait "$load_1" "$load_2"
failed_connections=$(($(counter backend_fail) - failed_before))
for p in "${before[@]}"; do
  for q in "${instance_pid[@]}"; do [[ "$p" != "$q" ]] || fail "instance $p was not restarted"; done
done
for a in "${hosts[@]}"; do
  (($(grep -c '"msg":"site stopped"' "$tmp/site-$a.log") == 1)) ||
    fail "the instance on $a did not drain and stop once"
done
for n in 1 2; do
  total=$(wc -l <"$tmp/codes-$n")
  # A quarter of the requests ask for the not-found page; the rest answer 200.
  failed=$((total - $(grep -c '^200$' "$tmp/codes-$n" || true) - total / 4))
  (($(grep -c '^404$' "$tmp/codes-$n" || true) == total / 4)) || failed=$((failed + 1))
  log "client $n: $failed of $total requests failed during a ${restart_seconds}s rolling restart"
  ((total >= 400)) || fail "client $n sent only $total requests"
  ((failed == 0)) || fail "client $n: $failed requests failed: $(sort "$tmp/codes-$n" | uniq -c)"
done
log "$failed_connections connections to a host failed before the probe saw it down; each request was asked again of the other host"

# ---------------------------------------------------------------------------------------
log "== no host"
# With every host gone the cache still answers what it holds, and for the rest says 503
# itself, with the nginx site's text and headers.
for a in "${hosts[@]}"; do stop_pid "${instance_pid[$a]}"; done
instance_pid=()
s=$(fetch "$tmp/c" cached "$site_host" /docs/ -H "Accept-Encoding: br")
[[ "$s" == 200 ]] && is_hit "$tmp/c.h" || fail "a cached page with no host: $s"
s=$(fetch "$tmp/e" cached "$site_host" /docs/tutorial/)
expect_own_error "the live tutorial with no host" 503 "$s" "$tmp/e.h" "service unavailable"

((failures == 0)) || die "$failures checks failed"
log "ok"
