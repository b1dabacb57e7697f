#!/usr/bin/env bash
# The deploy kit end to end, as an operator uses it, inside a private directory:
#
#   1. the package, built with cpack from this build tree: its control fields, its exact
#      list of files, lintian without an error or a warning, and the installed files
#      against those in deploy/;
#   2. the systemd unit: its exposure score under `systemd-analyze security --offline`
#      and `systemd-analyze verify`;
#   3. the README's deployment commands, run with the package unpacked under a private
#      root: `apt`, `systemctl` and `nginx -t` act on that root, instances run the unit's
#      ExecStart with its environment file, and nginx runs under a private prefix with a
#      certificate made here and Debian's stock http settings;
#   4. every page, asset and answer through that nginx over HTTP/1.1 and HTTP/2 against
#      the instance's own answer, byte for byte, none of them spooled to disk; nginx's own
#      answers; TLS: forward-secret TLS 1.2 suites only, and sessions resumed;
#   5. the README's rolling restart under a bounded request loop: no request may fail,
#      and the access log shows every try of an instance.
#
# Everything listens on loopback ports borrowed from the kernel; every process started
# here is stopped by its PID on exit, and every wait is bounded.
#
#   deploy_test.sh SOURCE_DIR BUILD_DIR SITE_HOST MAKER_HOST
set -euo pipefail

src=$1
build=$2
site_host=$3
maker_host=$4
# Borrowed ports and nginx's private configuration: the shell steps this test shares with
# the project's scripts and benchmarks.
source "$src/scripts/lib.sh"

tmp=$(mktemp -d /tmp/qv-deploy.XXXXXX)
chmod 755 "$tmp"
root=$tmp/root           # where the package is installed
prefix=$tmp/nginx        # nginx's private prefix
declare -A instance_pid  # port -> PID of the running instance
nginx_pid=

# Reporting, stopping processes and reading saved answers, shared with the cache tier's
# test.
source "$src/tests/deploy/lib.sh"

trap 'finish_test "$nginx_pid" "$tmp"/site-*.log "$prefix/error.log"' EXIT

# Four free loopback ports: two instances, nginx's plain HTTP and TLS listeners, which
# listen on [::1] too where the machine has an IPv6 loopback.
addresses=(127.0.0.1)
has_ipv6_loopback() { python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; }
has_ipv6_loopback && addresses+=(::1)
read -r port_a port_b port_http port_https < <(free_ports 4 "${addresses[@]}")

# ---------------------------------------------------------------------------------------
log "== package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; die "cpack failed"; }
debs=("$tmp"/quorra-vesk-site_*_amd64.deb)
((${#debs[@]} == 1)) && [[ -f "${debs[0]}" ]] || die "cpack made no single package: ${debs[*]}"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == quorra-vesk-site ]] || fail "package name $(field Package)"
[[ "$(field Architecture)" == amd64 ]] || fail "architecture $(field Architecture)"
# The package depends on the package of each shared library the executable links, as
# this release ships it, with a version: libcrypto's among them.
needed=$(objdump -p "$build/cmd/site/quorra-vesk-site" | awk '$1 == "NEEDED" { print $2 }')
grep -q '^libcrypto\.so\.' <<<"$needed" || fail "the executable does not link libcrypto shared"
for lib in $needed; do
  owner=$(dpkg -S "*/x86_64-linux-gnu/$lib" 2>/dev/null | sed -n '1s/[:,].*//p')
  [[ -n "$owner" ]] || { fail "no package holds $lib"; continue; }
  [[ ", $(field Depends)" == *", $owner ("* ]] ||
    fail "the package does not depend on $owner, which holds $lib: $(field Depends)"
done
log "Depends: $(field Depends)"
# And apt finds them all on this release: the package installs here.
simulated=$(apt-get install --simulate --no-install-recommends "$deb" 2>&1) ||
  fail "apt cannot install the package: $simulated"
grep -q '^Inst quorra-vesk-site ' <<<"$simulated" || fail "apt would not install the package: $simulated"
site_conf=/etc/nginx/sites-available/quorra-vesk-site.conf
cache_host_conf=/etc/nginx/sites-available/quorra-vesk-site-cache-host.conf
[[ "$(dpkg-deb -I "$deb" conffiles)" == "/etc/default/quorra-vesk-site
$site_conf
$cache_host_conf" ]] || fail "conffiles: $(dpkg-deb -I "$deb" conffiles)"

doc=./usr/share/doc/quorra-vesk-site
want_files="./etc/default/quorra-vesk-site
.$cache_host_conf
.$site_conf
./usr/bin/quorra-vesk-site
./usr/lib/systemd/system/quorra-vesk-site@.service
$doc/README.md.gz
$doc/changelog.gz
$doc/copyright
$doc/examples/prometheus/quorra-vesk-site.rules.yml
$doc/examples/prometheus/quorra-vesk-site.yml
$doc/examples/varnish/quorra-vesk-site.vcl
./usr/share/man/man1/quorra-vesk-site.1.gz"
got_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[[ "$got_files" == "$want_files" ]] || fail "package files:
$got_files
want:
$want_files"
log "$got_files"

# Debian's own check of the package. Informational notes are printed, not counted.
lintian --display-info --tag-display-limit 0 --fail-on error,warning "$deb" >"$tmp/lintian" 2>&1 ||
  fail "lintian: $(grep -E '^[EW]: ' "$tmp/lintian" || cat "$tmp/lintian")"
log "lintian: no error or warning; notes: $(grep '^I: ' "$tmp/lintian" | cut -d' ' -f3- | paste -sd ';')"

# ---------------------------------------------------------------------------------------
# The README's deployment commands run on this machine's stand-ins: the package root
# replaces / for /etc and /usr, the borrowed ports replace the instances' ports, and
# these functions replace the package, service and proxy managers.

localize() {
  sed -e "s#\\(^\\|[ =]\\)/etc/#\\1$root/etc/#g" -e "s#\\(^\\|[ =]\\)/usr/#\\1$root/usr/#g" \
    -e "s/\\b8092\\b/$port_a/g" -e "s/\\b8093\\b/$port_b/g"
}

# apt install ./PACKAGE.deb unpacks the package into the private root, runs its postinst
# there (no service manager runs in it), and moves the nginx site's listeners and
# instances onto the borrowed loopback ports and its files into the root.
apt() {
  [[ "$1" == install ]] || die "apt $*"
  shift
  local f
  for f in "$@"; do
    dpkg-deb -x "$f" "$root"
    dpkg-deb -e "$f" "$tmp/control"
    DPKG_ROOT=$root "$tmp/control/postinst" configure || die "postinst failed"
  done
  # The IPv6 listeners move to [::1], or go where the machine has no IPv6 loopback.
  local v6=("-e" "s/listen \\[::\\]:80\\b/listen [::1]:$port_http/"
    "-e" "s/listen \\[::\\]:443\\b/listen [::1]:$port_https/")
  has_ipv6_loopback || v6=("-e" '/listen \[::\]:/d')
  sed -i -e "s/listen 80\\b/listen 127.0.0.1:$port_http/" \
    -e "s/listen 443\\b/listen 127.0.0.1:$port_https/" "${v6[@]}" \
    -e "s/127\\.0\\.0\\.1:8092\\b/127.0.0.1:$port_a/" \
    -e "s/127\\.0\\.0\\.1:8093\\b/127.0.0.1:$port_b/" \
    -e "s#/etc/ssl/#$root/etc/ssl/#" -e "s#/var/log/nginx/#$prefix/#" \
    -e "s#/var/lib/quorra-vesk-site/#$root/var/lib/quorra-vesk-site/#" \
    "$root$site_conf"
}

# start_instance runs the unit's ExecStart for one instance, with %i replaced and the
# environment file read as systemd reads it, and returns once the instance says READY=1
# on its notification socket, as `systemctl start` of a Type=notify unit does.
start_instance() {
  local port=$1 unit=$root/usr/lib/systemd/system/quorra-vesk-site@.service
  local exec_start env_file
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit" | localize)
  exec_start=${exec_start//%i/$port}
  env_file=$(sed -n 's/^EnvironmentFile=-\?//p' "$unit" | localize)
  [[ -n "$exec_start" && -f "${env_file# }" ]] || die "unit: ExecStart or EnvironmentFile missing"
  [[ "$(sed -n 's/^Type=//p' "$unit")" == notify ]] || die "unit: not Type=notify"
  local ready=$tmp/ready-$port
  rm -f "$ready"
  # shellcheck disable=SC2046,SC2086
  env -i $(grep -E '^[A-Z_]+=' "${env_file# }") \
    python3 "$src/tests/deploy/notified.py" "$ready" $exec_start 2>>"$tmp/site-$port.log" &
  local manager=$!
  for _ in $(seq 350); do
    [[ -s "$ready" ]] && break
    kill -0 "$manager" 2>/dev/null || break
    sleep 0.1
  done
  [[ -s "$ready" ]] || die "instance on $port never said READY=1"
  instance_pid[$port]=$(cat "$ready")
}

systemctl() {
  local verb=$1 unit
  shift
  [[ "$verb" == enable && "$1" == --now ]] && shift
  for unit in "$@"; do
    case "$verb:$unit" in
      enable:quorra-vesk-site@*) start_instance "${unit#quorra-vesk-site@}" ;;
      restart:quorra-vesk-site@*)
        stop_pid "${instance_pid[${unit#quorra-vesk-site@}]}"
        start_instance "${unit#quorra-vesk-site@}"
        ;;
      reload:nginx)
        if [[ -z "$nginx_pid" ]]; then
          command nginx -p "$prefix/" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
          nginx_pid=$!
        else
          kill -HUP "$nginx_pid"
        fi
        ;;
      *) die "systemctl $verb $unit" ;;
    esac
  done
}

nginx() {
  [[ "$*" == -t ]] || die "nginx $*"
  command nginx -t -q -p "$prefix/" -c "$prefix/nginx.conf" -e "$prefix/error.log"
}

# The machine the commands expect: nginx installed with Debian's stock http settings
# (gzip on among them), and the certificate in place.
mkdir -p "$root/etc/nginx/sites-enabled" "$root/etc/ssl/quorra-vesk-site" "$prefix"
touch "$root/etc/nginx/sites-enabled/default"
private_nginx_conf "$prefix" 1024 <<EOF
  # Warnings too: an answer spooled to a temporary file is one.
  error_log $prefix/error.log warn;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
  ssl_prefer_server_ciphers on;
  gzip on;
  gzip_types text/plain text/css application/json application/javascript text/xml application/xml application/xml+rss text/javascript application/atom+xml;
  include $root/etc/nginx/sites-enabled/*;
EOF
# An RSA certificate, with which TLS 1.2 could also negotiate the suites without forward
# secrecy (RSA key exchange) that the site must refuse.
cert=$root/etc/ssl/quorra-vesk-site/fullchain.pem
openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
  -subj "/CN=$site_host" \
  -addext "subjectAltName=DNS:$site_host,DNS:www.$site_host,DNS:$maker_host,DNS:www.$maker_host" \
  -keyout "$root/etc/ssl/quorra-vesk-site/privkey.pem" -out "$cert" 2>/dev/null

install_commands=$(readme_block Deployment 1 | localize)
restart_commands=$(readme_block Deployment 2 | localize)
[[ -n "$install_commands" && -n "$restart_commands" ]] ||
  die "the README's deployment section needs two sh blocks: install, rolling restart"
log "== README: install and enable"
log "$install_commands"
cd "$tmp"
eval "$install_commands"
cd - >/dev/null
# The installed executable names the package's version (Debian's 0.1.0~rc.1 is the
# program's v0.1.0-rc.1).
version=$(field Version)
want_version="quorra-vesk-site v${version//\~/-} (commit "
got_version=$("$root/usr/bin/quorra-vesk-site" --version)
[[ "$got_version" == "$want_version"* ]] ||
  fail "package version $version, but the program says: $got_version"
log "$got_version"

# ---------------------------------------------------------------------------------------
log "== unit"
unit=$root/usr/lib/systemd/system/quorra-vesk-site@.service
cmp -s "$unit" "$src/deploy/systemd/quorra-vesk-site@.service" || fail "installed unit differs"
cmp -s "$root/etc/default/quorra-vesk-site" "$src/deploy/systemd/quorra-vesk-site.env" ||
  fail "installed environment file differs"
cmp -s "$root$site_conf" "$build/deploy/nginx/quorra-vesk-site.conf" &&
  fail "the nginx site was not moved to test ports"
security=$(systemd-analyze security --offline=true --threshold=9 "$unit" 2>&1) ||
  fail "the unit's exposure is above 0.9: $(tail -n 1 <<<"$security")"
log "$(grep 'Overall exposure level' <<<"$security")"
mkdir -p "$tmp/units"
sed "s#^ExecStart=/usr/#ExecStart=$root/usr/#" "$unit" >"$tmp/units/quorra-vesk-site@$port_a.service"
verify=$(systemd-analyze verify --man=no "$tmp/units/quorra-vesk-site@$port_a.service" 2>&1) ||
  fail "systemd-analyze verify: $verify"
[[ -z "$verify" ]] || fail "systemd-analyze verify: $verify"

# ---------------------------------------------------------------------------------------
log "== through nginx"
# wait_ready waits up to 30 seconds for an instance to answer /readyz with 200.
wait_ready() {
  curl -fsS -o /dev/null --max-time 5 --retry 30 --retry-delay 1 --retry-all-errors \
    "http://127.0.0.1:$1/readyz"
}
wait_ready "$port_a" || die "instance on $port_a never became ready"
wait_ready "$port_b" || die "instance on $port_b never became ready"
[[ -n "$nginx_pid" ]] || die "the README's commands did not start nginx"
curl -sS -o /dev/null --max-time 5 --retry 30 --retry-delay 1 --retry-all-errors \
  --cacert "$cert" --resolve "$site_host:$port_https:127.0.0.1" "https://$site_host:$port_https/" ||
  die "nginx does not answer"

# via HOST PATH [curl options]: the answer through nginx, over TLS to 127.0.0.1.
via() {
  local host=$1 path=$2
  shift 2
  curl -sS --max-time 10 --cacert "$cert" --resolve "$host:$port_https:127.0.0.1" "$@" \
    "https://$host:$port_https$path"
}
# direct HOST PATH [curl options]: the instance's own answer.
direct() {
  local host=$1 path=$2
  shift 2
  curl -sS --max-time 10 -H "Host: $host" "$@" "http://127.0.0.1:$port_a$path"
}

routes=$(site_routes "$site_host" "$maker_host" direct)
mapfile -t cases <<<"$routes"
checked=0
largest=0  # bytes of the largest answer, head and body
for proto in --http1.1 --http2; do
  for c in "${cases[@]}"; do
    read -r host method path <<<"$c"
    if [[ "$method" == HEAD ]]; then m=(-I); else m=(-X "$method"); fi
    want_status=$(fetch "$tmp/direct" direct "$host" "$path" "${m[@]}")
    size=$(($(stat -c %s "$tmp/direct.h") + $(stat -c %s "$tmp/direct.b")))
    ((size > largest)) && largest=$size
    got_status=$(fetch "$tmp/proxied" via "$host" "$path" "${m[@]}" "$proto")
    name="$proto $method $host$path"
    checked=$((checked + 1))
    if [[ "$got_status" != "$want_status" || "$want_status" == 000 ]]; then
      fail "$name: status $got_status, the instance answers $want_status"
      continue
    fi
    expect_same_answer "$name" "$method" "$path" "$tmp/direct" "$tmp/proxied"
  done
done
log "$checked answers through nginx match the instance's"
# Those answers came over kept-alive upstream connections, still open now that they idle.
kept=$(ss -Htn state established "( sport = :$port_a or sport = :$port_b )" | wc -l)
log "$kept upstream connections kept alive"
((kept > 0)) || fail "nginx keeps no connection to the instances open"

# nginx's proxy buffers hold the largest answer with its head, so that no answer is ever
# spooled to a temporary file, however slowly its client reads (a spooled answer would
# also be logged as a warning, which the end of this test refuses).
kib() { awk '/k$/ { print $0 * 1024; next } { print $0 + 0 }' <<<"$1"; }
while read -r size count each; do
  capacity=$(($(kib "$size") + count * $(kib "$each")))
  ((capacity >= largest)) ||
    fail "proxy buffers of $capacity bytes cannot hold the largest answer, $largest bytes"
done < <(paste <(sed -n 's/^ *proxy_buffer_size \([0-9]*k\?\);/\1/p' "$root$site_conf") \
  <(sed -n 's/^ *proxy_buffers \([0-9]*\) \([0-9]*k\?\);/\1 \2/p' "$root$site_conf"))
[[ -n "${capacity:-}" ]] || fail "the nginx site sets no proxy buffers"
log "proxy buffers of $capacity bytes hold the largest answer, $largest bytes"

# The answers nginx itself gives carry the server's fixed security headers.
fetch "$tmp/site" direct "$site_host" / >/dev/null
own_error_reference=$tmp/site.h
head -c 4096 /dev/zero | tr '\0' x >"$tmp/big"
for proto in --http1.1 --http2; do
  s=$(fetch "$tmp/e" via "$site_host" / -X POST --data-binary @"$tmp/big" "$proto")
  expect_own_error "$proto 413 for a large body" 413 "$s" "$tmp/e.h" "request body too large"
  # The same without a declared length: the body is refused as it streams in.
  s=$(fetch "$tmp/e" via "$site_host" / -X POST --data-binary @- "$proto" <"$tmp/big")
  expect_own_error "$proto 413 for a streamed large body" 413 "$s" "$tmp/e.h" "request body too large"
  for probe in /healthz /readyz; do
    s=$(fetch "$tmp/e" via "$site_host" "$probe" "$proto")
    expect_own_error "$proto $probe on the public name" 404 "$s" "$tmp/e.h" "not found"
  done
  s=$(fetch "$tmp/e" via "$maker_host" / "$proto")
  expect_own_error "$proto the maker's own pages" 404 "$s" "$tmp/e.h" "not found"
  [[ "$(via "$site_host" / "$proto" -o /dev/null -w '%{http_version}')" == "${proto#--http}" ]] ||
    fail "$proto was not negotiated"
done

# A 304 for the representation the client gets, compressed or not: the entity tag
# nginx passes on is the instance's own, strong, and revalidates.
for proto in --http1.1 --http2; do
  for ae in "" "br, gzip"; do
    name="$proto 304 with Accept-Encoding '$ae'"
    fetch "$tmp/d" direct "$site_host" /docs/ -H "Accept-Encoding: $ae" >/dev/null
    fetch "$tmp/p" via "$site_host" /docs/ -H "Accept-Encoding: $ae" "$proto" >/dev/null
    etag=$(field_of "$tmp/p.h" etag)
    [[ "$etag" == \"*\" ]] || { fail "$name: entity tag $etag is not strong"; continue; }
    [[ "$etag" == "$(field_of "$tmp/d.h" etag)" ]] || fail "$name: nginx changed the entity tag"
    [[ "$(field_of "$tmp/p.h" content-encoding)" == "$(field_of "$tmp/d.h" content-encoding)" ]] ||
      fail "$name: nginx changed the encoding"
    # The site's own brotli form comes through, not a form nginx made.
    [[ -z "$ae" || "$(field_of "$tmp/p.h" content-encoding)" == br ]] ||
      fail "$name: answered in '$(field_of "$tmp/p.h" content-encoding)', not br"
    cmp -s "$tmp/d.b" "$tmp/p.b" || fail "$name: nginx changed the body"
    s=$(fetch "$tmp/r" via "$site_host" /docs/ -H "Accept-Encoding: $ae" -H "If-None-Match: $etag" "$proto")
    [[ "$s" == 304 ]] || fail "$name: revalidation answered $s"
  done
done

# A certificate authority's challenge over plain HTTP gets the token from the package's
# webroot, as certbot --webroot leaves it there; any other plain HTTP request still moves
# to https, and a token that is not there is not found.
webroot=$root/var/lib/quorra-vesk-site/acme
[[ -d "$webroot" && "$(stat -c %a "$webroot")" == 755 ]] || fail "postinst made no webroot $webroot"
mkdir -p "$webroot/.well-known/acme-challenge"
echo "token-1.thumbprint" >"$webroot/.well-known/acme-challenge/token-1"
chmod -R a+rX "$webroot"
for host in "$site_host" "www.$maker_host"; do
  s=$(curl -sS --max-time 10 -o "$tmp/token" -w '%{http_code}' -H "Host: $host" \
    "http://127.0.0.1:$port_http/.well-known/acme-challenge/token-1")
  [[ "$s" == 200 && "$(cat "$tmp/token")" == token-1.thumbprint ]] ||
    fail "ACME challenge for $host: $s $(head -c 100 "$tmp/token")"
done
s=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -H "Host: $site_host" \
  "http://127.0.0.1:$port_http/.well-known/acme-challenge/no-such-token")
[[ "$s" == 404 ]] || fail "a missing ACME token: $s"

# Names: http and www move to the canonical https host; unknown names get nothing.
s=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code} %{redirect_url}' \
  -H "Host: $site_host" "http://127.0.0.1:$port_http/docs/?a=1")
[[ "$s" == "308 https://$site_host/docs/?a=1" ]] || fail "http redirect: $s"
s=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code} %{redirect_url}' \
  -H "Host: www.$maker_host" "http://127.0.0.1:$port_http/quorra-vesk?go-get=1")
[[ "$s" == "308 https://$maker_host/quorra-vesk?go-get=1" ]] || fail "http www redirect: $s"
s=$(via "www.$site_host" /news/ -o /dev/null -w '%{http_code} %{redirect_url}')
[[ "$s" == "308 https://$site_host/news/" ]] || fail "https www redirect: $s"
rc=0
curl -sS --max-time 10 -o /dev/null -k --resolve "unknown.example:$port_https:127.0.0.1" \
  "https://unknown.example:$port_https/" 2>/dev/null || rc=$?
((rc == 35)) || fail "TLS for an unknown name: curl status $rc, want 35 (handshake refused)"
rc=0
curl -sS --max-time 10 -o /dev/null -H "Host: unknown.example" "http://127.0.0.1:$port_http/" \
  2>/dev/null || rc=$?
((rc == 52)) || fail "HTTP for an unknown name: curl status $rc, want 52 (no answer)"
# nginx forwards only the names it serves, so the instance's own refusal of other names
# is seen only on its port.
s=$(fetch "$tmp/e" direct unknown.example /)
[[ "$s" == 421 ]] || fail "an unknown name on the instance: $s"

# TLS 1.2 offers forward-secret suites only: a client that offers nothing else gets no
# handshake, and one that offers every suite gets an ECDHE one.
tls12() {
  openssl s_client -connect "127.0.0.1:$port_https" -servername "$1" -tls1_2 "${@:2}" \
    </dev/null 2>/dev/null
}
tls12 "$site_host" -cipher 'ALL:COMPLEMENTOFALL:!kECDHE:!kDHE' >/dev/null &&
  fail "TLS 1.2 accepts a suite without forward secrecy"
suite=$(tls12 "$site_host" -cipher 'ALL:COMPLEMENTOFALL' | sed -n 's/^New, .*Cipher is //p')
[[ "$suite" == ECDHE-* ]] || fail "TLS 1.2 negotiated '$suite'"
# A returning TLS 1.2 client resumes its session from the cache every server shares, also
# without a ticket, whichever name it asks for.
for host in "$site_host" "$maker_host"; do
  reused=$(tls12 "$host" -no_ticket -reconnect | grep -c '^Reused,' || true)
  ((reused == 5)) || fail "$host: $reused of 5 TLS 1.2 reconnections resumed the session"
done

# ---------------------------------------------------------------------------------------
log "== rolling restart"
# Two clients, HTTP/1.1 and HTTP/2, each on one kept-alive connection, ask for a page
# and the feed in turn until the restart is over: at most 60 seconds and 20,000 requests.
for i in $(seq 50); do
  printf 'url = "https://%s:%s/"\noutput = "/dev/null"\n' "$site_host" "$port_https"
  printf 'url = "https://%s:%s/news/feed.xml"\noutput = "/dev/null"\n' "$site_host" "$port_https"
done >"$tmp/urls"
load() {
  local end=$((SECONDS + 60))
  for _ in $(seq 100); do
    [[ -e "$tmp/stop" ]] || ((SECONDS >= end)) && break
    curl -s --max-time 10 -w '%{http_code}\n' --cacert "$cert" \
      --resolve "$site_host:$port_https:127.0.0.1" "$1" -K "$tmp/urls" || true
  done
}
load --http1.1 >"$tmp/codes-1" &
load_1=$!
load --http2 >"$tmp/codes-2" &
load_2=$!
sleep 1
before="${instance_pid[$port_a]} ${instance_pid[$port_b]}"
restart_start=$SECONDS
cd "$tmp"
eval "$restart_commands"
cd - >/dev/null
restart_seconds=$((SECONDS - restart_start))
wait_ready "$port_a" || fail "instance on $port_a not ready after the restart"
wait_ready "$port_b" || fail "instance on $port_b not ready after the restart"
sleep 1
touch "$tmp/stop"
wait "$load_1" "$load_2"
after="${instance_pid[$port_a]} ${instance_pid[$port_b]}"
for p in $before; do
  for q in $after; do [[ "$p" != "$q" ]] || fail "instance $p was not restarted"; done
done
for port in "$port_a" "$port_b"; do
  (($(grep -c '"msg":"site stopped"' "$tmp/site-$port.log") == 1)) ||
    fail "the instance on $port did not drain and stop once"
  [[ "$(cat "$tmp/ready-$port.messages")" == $'READY=1\nSTOPPING=1\nREADY=1' ]] ||
    fail "the instance on $port told its manager: $(paste -sd ' ' "$tmp/ready-$port.messages")"
done
for n in 1 2; do
  total=$(wc -l <"$tmp/codes-$n")
  failed=$(grep -vc '^200$' "$tmp/codes-$n" || true)
  log "client $n: $failed of $total requests failed during a ${restart_seconds}s rolling restart"
  ((total >= 200)) || fail "client $n sent only $total requests"
  ((failed == 0)) || fail "client $n: $failed requests failed: $(sort "$tmp/codes-$n" | uniq -c)"
done

# ---------------------------------------------------------------------------------------
# With both instances gone nginx answers 502 itself, with the security headers.
for port in "$port_a" "$port_b"; do stop_pid "${instance_pid[$port]}"; done
instance_pid=()
s=$(fetch "$tmp/e" via "$site_host" /)
expect_own_error "502 with no instance" 502 "$s" "$tmp/e.h" "bad gateway"
# The access log names every try of an instance: that request tried both, in either order.
access_log=$prefix/quorra-vesk-site.access.log
instance="127\\.0\\.0\\.1:($port_a|$port_b)"
tail -n 1 "$access_log" | grep -Eq \
  "upstream=\"$instance, $instance\" upstream_status=\"502, 502\" upstream_time=\"[0-9.]+, [0-9.]+\"\$" ||
  fail "the access log does not show both tries: $(tail -n 1 "$access_log")"

# ---------------------------------------------------------------------------------------
log "== system calls"
# The packaged executable, traced from start through serving to its drain, makes only
# system calls that the unit's SystemCallFilter admits and opens only the socket
# families of its RestrictAddressFamilies.
if strace -f -qq -o /dev/null true 2>/dev/null; then
  strace -f -qq -o "$tmp/strace" "$root/usr/bin/quorra-vesk-site" -listen "127.0.0.1:$port_a" \
    2>>"$tmp/site-traced.log" &
  tracer=$!
  wait_ready "$port_a" || fail "the traced instance never became ready"
  for p in / /docs/tutorial/ /news/feed.xml /no/such/page; do direct "$site_host" "$p" -o /dev/null; done
  stop_pid "$(pgrep -P "$tracer")"
  wait "$tracer" || true
  python3 - "$unit" "$tmp/strace" <<'PY' || fail "the unit's sandbox refuses what the server does"
import re, subprocess, sys

def expand(item):
    if not item.startswith("@"):
        return {item}
    out = set()
    listing = subprocess.run(["systemd-analyze", "syscall-filter", item],
                             capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines()[1:]:
        line = line.strip()
        if line and not line.startswith("#"):
            out |= expand(line)
    return out

allowed, denied, families = set(), set(), set()
for line in open(sys.argv[1]):
    key, _, value = line.strip().partition("=")
    if key == "SystemCallFilter":
        target = denied if value.startswith("~") else allowed
        for item in value.lstrip("~").split():
            target |= expand(item)
    elif key == "RestrictAddressFamilies":
        families |= set(value.split())
calls, opened = set(), set()
for line in open(sys.argv[2]):
    m = re.match(r"\d+\s+([a-z0-9_]+)\(", line)
    if m:
        calls.add(m.group(1))
    opened |= set(re.findall(r"socket\((AF_[A-Z0-9]+)", line))
refused = sorted(calls - (allowed - denied))
print("%d distinct system calls, socket families %s" % (len(calls), sorted(opened)))
if refused or not opened <= families or len(calls) < 10:
    print("refused by the unit: %s %s" % (refused, sorted(opened - families)))
    sys.exit(1)
PY
else
  log "strace cannot trace processes here; skipped"
fi

# nginx took the site without a warning, and logged no error but the refused large body
# and those it retried on the other instance: connections refused by a restarting or
# stopped instance, and requests sent on a kept-alive connection just as the draining
# instance closed it.
retried='connect\(\) failed \(111: |(recv\(\) failed \(104: Connection reset by peer\)|upstream prematurely closed connection) while reading response header from upstream'
errors=$(grep -Ec "$retried" "$prefix/error.log" || true)
log "nginx logged $errors upstream errors: retried on the other instance, or the final 502"
# Each of them is a failed try in the access log.
failed_tries=$(grep -o 'upstream_status="[^"]*"' "$access_log" | grep -Eo '\b50[24]\b' | wc -l)
log "the access log shows $failed_tries failed tries, in $(grep -c 'upstream_status="[^"]*, [^"]*" ' "$access_log") requests"
((failed_tries == errors)) || fail "the access log shows $failed_tries failed tries, the error log $errors"
if grep -E '\[(warn|error|crit|alert|emerg)\]' "$prefix/error.log" |
  grep -Ev "$retried|client intended to send too large body" >"$tmp/warnings"; then
  fail "nginx logged: $(head -n 5 "$tmp/warnings")"
fi

((failures == 0)) || die "$failures checks failed"
log "ok"
