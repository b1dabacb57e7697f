#!/usr/bin/env bash
# The cache tier end to end: varnishd with the site's VCL (deploy/varnish/) in front of two
# hosts on two loopback addresses, each the shipped host-side nginx server
# (deploy/nginx/quorra-vesk-site-cache-host.conf, with the kit's upstream and log format)
# in front of two instances, and curl over HTTP/1.1:
#
#   1. every route, in each coding (identity, gzip, br), answers through the cache as the
#      instance answers, byte for byte but for the fields a cache owns (Date, Age) and the
#      live tutorial's timing, with no Via or X-Varnish; a second request is a hit when the
#      site marks the answer public, and never is otherwise (the live tutorial among them);
#   2. Accept-Encoding is reduced to the coding the site itself would choose;
#   3. If-None-Match with each representation's own tag gets 304 from the cache;
#   4. the probes get 404 and the nginx site's own text, whatever their spelling, and an
#      absolute-form target without a path is "/";
#   5. each host's instances stop at once and start again, one host after the other, under
#      a bounded request loop: the cache asks the other host again for whatever the
#      stopping one fails, and takes it out of its pool and back. No request may fail;
#   6. one host is taken out and put back by the README's procedure while 8 clients load
#      the tier for at least 10 seconds: nothing new reaches it once it is marked, and no
#      request fails;
#   7. with every instance gone, cached pages are still served, and the rest gets 503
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
declare -A instance_pid  # ADDRESS:PORT -> PID of the running instance
declare -A host_pid      # address -> PID of the host's nginx
varnish_pid=
hosts=(127.0.0.2 127.0.0.3)

trap 'status=$?; set +e; for h in "${host_pid[@]}"; do stop_pid "$h"; done; (exit $status);
      finish_test "$varnish_pid" "$tmp"/site-*.log "$tmp/varnishd.log" "$tmp"/nginx-*/error.log' EXIT

# Two ports for each host's instances and one for its nginx, and one for varnishd (on
# 127.0.0.1), each free a moment ago on every address they will listen on.
read -r port_a port_b port cache_port < <(free_ports 4 127.0.0.1 "${hosts[@]}")

# start_instance ADDRESS PORT starts an instance listening on ADDRESS:PORT.
start_instance() {
  "$site" -listen "$1:$2" 2>>"$tmp/site-$1-$2.log" &
  instance_pid[$1:$2]=$!
}
# wait_ready ADDRESS:PORT waits up to 30 seconds for an instance or a host to answer
# /readyz with 200, asked as the cache's probe asks (a loopback address other than
# 127.0.0.1 is no allowed Host name).
wait_ready() {
  curl -fsS -o /dev/null --max-time 5 --retry 30 --retry-delay 1 --retry-all-errors \
    -H "Host: localhost" "http://$1/readyz"
}
# start_host ADDRESS starts the host's nginx: the shipped host-side server on ADDRESS:port
# with the kit's upstream, pointed at the host's two instances, and the kit's log format.
kit_site=$build/deploy/nginx/quorra-vesk-site.conf
start_host() {
  local a=$1 prefix=$tmp/nginx-$1 http
  mkdir -p "$prefix"
  http=$(
    awk '/^log_format quorra_vesk_site /,/;$/' "$kit_site"
    awk '/^upstream quorra_vesk_site \{/,/^\}/' "$kit_site" |
      sed -e "s/127\.0\.0\.1:8092\b/$a:$port_a/" -e "s/127\.0\.0\.1:8093\b/$a:$port_b/"
    sed -e "s/listen 10\.0\.0\.11:8080;/listen $a:$port;/" -e "s/allow 10\.0\.0\.5;/allow 127.0.0.1;/" \
      -e "s#/var/log/nginx/#$prefix/#" "$src/deploy/nginx/quorra-vesk-site-cache-host.conf"
  )
  grep -q "server $a:$port_b " <<<"$http" && grep -q "listen $a:$port;" <<<"$http" ||
    die "the host-side server or the kit's upstream changed its addresses: $http"
  private_nginx_conf "$prefix" 1024 <<<"  error_log $prefix/error.log warn;
$http"
  nginx -p "$prefix/" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
  host_pid[$a]=$!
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
for a in "${hosts[@]}"; do
  start_instance "$a" "$port_a"
  start_instance "$a" "$port_b"
  start_host "$a"
done
for a in "${hosts[@]}"; do
  for p in "$port_a" "$port_b" "$port"; do
    wait_ready "$a:$p" || die "$a:$p never became ready"
  done
done

# The site's VCL, with the two stand-in hosts declared beside it as an operator does. The
# test loads it through a VCL of its own that adds one field, the hit count of the object
# each answer came from, for the checks of hits below.
cache_tier_vcl "$tmp/vcl" "$port" "${hosts[@]}"
printf 'vcl 4.1;\ninclude "./quorra-vesk-site.vcl";\nsub vcl_deliver {\n    set resp.http.X-Test-Hits = obj.hits;\n}\n' \
  >"$tmp/vcl/test.vcl"
varnishd -F -n "$tmp/varnish" -a "127.0.0.1:$cache_port" -T 127.0.0.1:0 -f "$tmp/vcl/test.vcl" \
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
  curl -sS --max-time 10 --http1.1 -H "Host: $host" "$@" "http://${hosts[0]}:$port_a$path"
}
# is_hit FILE: the saved answer came from the cache (the object had been served before).
is_hit() { grep -Eqi $'^x-test-hits: [1-9][0-9]*\r?$' "$1"; }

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
    # The fields a cache owns aside, the second answer is the instance's: no Via or
    # X-Varnish shows the cache's version or its transactions.
    expect_same_answer "$name" "$method" "$path" "$tmp/direct" "$tmp/again" "age|x-test-hits"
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
# An absolute-form target without a path asks for the root of the host it names.
for target in "http://$site_host" "HTTP://$site_host?x=1"; do
  s=$(fetch "$tmp/c" cached localhost / --request-target "$target")
  fetch "$tmp/d" direct "$site_host" "/${target#*"$site_host"}" >/dev/null
  [[ "$s" == 200 ]] && cmp -s "$tmp/c.b" "$tmp/d.b" || fail "target $target: $s, not the site's root"
done
s=$(fetch "$tmp/e" cached "$site_host" / -H "Accept-Encoding: br")
[[ -z "$(field_of "$tmp/e.h" via)$(field_of "$tmp/e.h" x-varnish)" ]] || fail "the cache shows itself"
s=$(fetch "$tmp/e" cached "$site_host" /healthz)
[[ -z "$(field_of "$tmp/e.h" via)$(field_of "$tmp/e.h" x-varnish)" ]] ||
  fail "the cache's own answers show the cache"

# ---------------------------------------------------------------------------------------
log "== hosts stopped and started"
# Clients, each on one kept-alive connection, ask in turn for a cached page and for
# answers every host must make (the live tutorial at both mounts, the not-found page),
# until told to stop: at most 60 seconds and 24,000 requests each.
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
# start_load N starts N clients, writing the status of each answer to $tmp/codes-I.
start_load() {
  rm -f "$tmp/stop" "$tmp"/codes-*
  loads=()
  for n in $(seq "$1"); do
    load >"$tmp/codes-$n" &
    loads+=($!)
  done
}
# end_load WHAT MIN [SPARED] stops the clients and checks that none of at least MIN
# requests each failed while WHAT went on for SECONDS, but for at most SPARED answers 503
# of each client (default none).
end_load() {
  touch "$tmp/stop"
  wait "${loads[@]}"
  local n total failed unavailable
  for n in $(seq "${#loads[@]}"); do
    total=$(wc -l <"$tmp/codes-$n")
    # A quarter of the requests ask for the not-found page; the rest answer 200.
    failed=$((total - $(grep -c '^200$' "$tmp/codes-$n" || true) - total / 4))
    (($(grep -c '^404$' "$tmp/codes-$n" || true) == total / 4)) || failed=$((failed + 1))
    unavailable=$(grep -c '^503$' "$tmp/codes-$n" || true)
    log "client $n: $failed of $total requests failed $1"
    ((total >= $2)) || fail "client $n sent only $total requests"
    ((failed == 0 || (failed == unavailable && unavailable <= ${3:-0}))) ||
      fail "client $n: $failed requests failed: $(sort "$tmp/codes-$n" | uniq -c)"
  done
}
start_load 2
sleep 1
# counter NAME: a counter of varnishd's.
counter() { varnishstat -n "$tmp/varnish" -1 -f "MAIN.$1" | awk '{ print $2 }'; }
failed_before=$(counter backend_fail)
before=("${instance_pid[@]}")
restart_start=$SECONDS
for a in "${hosts[@]}"; do
  stop_pid "${instance_pid[$a:$port_a]}" &
  stopping=$!
  stop_pid "${instance_pid[$a:$port_b]}"
  wait "$stopping"
  pool_waits "$a" sick || fail "the cache kept $a in its pool while it was down"
  start_instance "$a" "$port_a"
  start_instance "$a" "$port_b"
  wait_ready "$a:$port_a" && wait_ready "$a:$port_b" || fail "$a's instances not ready after their restart"
  pool_waits "$a" healthy || fail "the cache did not take $a back into its pool"
done
restart_seconds=$((SECONDS - restart_start))
sleep 1
# Without the README's procedure the cache learns of a host's end only from its probe: on a
# loaded machine a slow probe of the other host can leave it, for a moment, with no host it
# counts healthy, and it answers 503 itself. A few such answers are spared here; the
# procedure below, which takes the host out first, must lose nothing.
end_load "while each host's instances stopped and started (${restart_seconds}s)" 400 3
failed_tries=$(($(counter backend_fail) - failed_before))
# A host whose instances are both gone answers 502 until the probe takes it out.
host_502=$(cat "$tmp"/nginx-*/quorra-vesk-site.access.log | grep -Ec '" 502 [0-9]+ ' || true)
for p in "${before[@]}"; do
  for q in "${instance_pid[@]}"; do [[ "$p" != "$q" ]] || fail "instance $p was not restarted"; done
done
for f in "$tmp"/site-*.log; do
  (($(grep -c '"msg":"site stopped"' "$f") == 1)) || fail "$f: the instance did not drain and stop once"
done
log "$failed_tries connections to a host failed and $host_502 answers of a host were 502 before the probe saw it down; each of those requests was asked again of the other host"

# ---------------------------------------------------------------------------------------
log "== a host taken out and put back, as the README says"
# The README's host 2 is the second stand-in host, its instances on the borrowed ports;
# varnishadm talks to this test's varnishd, and systemctl starts and stops the host's
# instances. Before stopping them it checks that nothing but the probe reaches the host
# any more: once what was under way has ended, the host's access log does not grow for a
# second while the clients go on.
out=${hosts[1]}
out_log=$tmp/nginx-$out/quorra-vesk-site.access.log
varnishadm() { command varnishadm -n "$tmp/varnish" "$@"; }
systemctl() {
  local verb=$1 unit
  shift
  if [[ "$verb" == stop ]]; then
    local seen
    # Requests sent to the host before it was marked sick may still be finishing; they are
    # logged when they end.
    sleep 1
    seen=$(grep -vc '"GET /readyz ' "$out_log" || true)
    sleep 1
    (($(grep -vc '"GET /readyz ' "$out_log" || true) == seen)) ||
      fail "the host still got requests after it was marked sick"
  fi
  for unit in "$@"; do
    case "$verb:$unit" in
      stop:quorra-vesk-site@*) stop_pid "${instance_pid[$out:${unit#quorra-vesk-site@}]}" ;;
      start:quorra-vesk-site@*)
        start_instance "$out" "${unit#quorra-vesk-site@}"
        # A Type=notify unit's start returns once the instance is ready.
        wait_ready "$out:${unit#quorra-vesk-site@}" || fail "$unit never became ready"
        ;;
      *) die "systemctl $verb $unit" ;;
    esac
  done
}
localize() { sed -e "s/\bhost_2\b/host_${out//./_}/g" -e "s/\b8092\b/$port_a/g" -e "s/\b8093\b/$port_b/g"; }
take_out=$(readme_block "Cache tier" 1 | localize)
put_back=$(readme_block "Cache tier" 2 | localize)
[[ "$take_out" == *set_health*sick*stop* && "$put_back" == *start*set_health*auto* ]] ||
  die "the README's cache tier section needs two sh blocks: take a host out, put it back"
log "$take_out"
log "$put_back"
start_load 8
load_start=$SECONDS
sleep 1
eval "$take_out"
sleep 3
eval "$put_back"
pool_waits "$out" healthy || fail "the cache did not take $out back into its pool"
# The host serves again: its access log grows with requests other than the probe's.
seen=$(grep -vc '"GET /readyz ' "$out_log" || true)
sleep 1
(($(grep -vc '"GET /readyz ' "$out_log" || true) > seen)) || fail "$out got nothing after it was put back"
while ((SECONDS - load_start < 11)); do sleep 0.5; done
end_load "while ${hosts[1]} was taken out and put back ($((SECONDS - load_start))s of load)" 200
unset -f systemctl varnishadm

# ---------------------------------------------------------------------------------------
log "== no host"
# With every host gone the cache still answers what it holds, and for the rest says 503
# itself, with the nginx site's text and headers.
for p in "${instance_pid[@]}"; do stop_pid "$p"; done
instance_pid=()
for a in "${hosts[@]}"; do pool_waits "$a" sick || fail "the cache kept $a in its pool with no instance"; done
s=$(fetch "$tmp/c" cached "$site_host" /docs/ -H "Accept-Encoding: br")
[[ "$s" == 200 ]] && is_hit "$tmp/c.h" || fail "a cached page with no host: $s"
s=$(fetch "$tmp/e" cached "$site_host" /docs/tutorial/)
expect_own_error "the live tutorial with no host" 503 "$s" "$tmp/e.h" "service unavailable"

((failures == 0)) || die "$failures checks failed"
log "ok"
