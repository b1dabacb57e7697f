#!/usr/bin/env bash
# proxy.sh measures requests per second through the deploy kit's nginx site, over TLS to
# two site instances, with the site's kept-alive upstream connections and with the same
# site without them (its keepalive lines removed), taking turns for several rounds.
#
# nginx runs under a private prefix with a certificate made here, the instances and
# nginx on borrowed loopback ports; wrk resolves the site's name to 127.0.0.1 through a
# hosts file bind-mounted in a private mount namespace (root only). Every run is bounded
# and every process started here is stopped by its PID.
#
# Settings (environment):
#   BUILD     a configured and built tree (default build/compare, built when missing)
#   PAGE      path to fetch (default /)            DURATION  seconds per run (default 5)
#   ROUNDS    rounds (default 3)                   CONNS     wrk connections (default 64)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${BUILD:-$root/build/compare}
page=${PAGE:-/}
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
conns=${CONNS:-64}

site=$build/cmd/site/quorra-vesk-site
[[ -x "$site" ]] || build_site "$build" >/dev/null
conf=$build/deploy/nginx/quorra-vesk-site.conf
host=$(sed -n 's/^    server_name \([^ ;]*\);$/\1/p' "$conf" | head -n 1)

tmp=$(mktemp -d /tmp/qv-proxy.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do timeout 20 tail --pid="$pid" -f /dev/null || kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

read -r port_a port_b port_https < <(free_ports 3)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=$host" -addext "subjectAltName=DNS:$host" \
  -keyout "$tmp/privkey.pem" -out "$tmp/fullchain.pem" 2>/dev/null
printf '127.0.0.1 %s\n' "$host" >"$tmp/hosts"

for port in "$port_a" "$port_b"; do
  "$site" -listen "127.0.0.1:$port" 2>/dev/null &
  pids+=($!)
done

for port in "$port_a" "$port_b"; do
  curl -fsS -o /dev/null --max-time 5 --retry 30 --retry-delay 1 --retry-all-errors \
    "http://127.0.0.1:$port/readyz" 2>/dev/null
done

# start_nginx VARIANT: nginx with the site as installed (listeners and instances moved to
# the borrowed ports), or without its upstream keepalive lines.
nginx_pid=
start_nginx() {
  local dir=$tmp/$1
  mkdir -p "$dir"
  sed -e "s/listen 443\\b/listen 127.0.0.1:$port_https/" -e '/listen \[::\]/d' -e '/listen 80\b/d' \
    -e "s/127\\.0\\.0\\.1:8092\\b/127.0.0.1:$port_a/" -e "s/127\\.0\\.0\\.1:8093\\b/127.0.0.1:$port_b/" \
    -e "s#/etc/ssl/quorra-vesk-site/#$tmp/#" -e "s#/var/log/nginx/#$dir/#" "$conf" >"$dir/site.conf"
  # The plain HTTP server has no listener left; drop it.
  python3 - "$dir/site.conf" <<'PY'
import re, sys
p = sys.argv[1]
s = open(p).read()
s = re.sub(r"# Plain HTTP moves.*?\n}\n", "", s, flags=re.S)
open(p, "w").write(s)
PY
  [[ "$1" == plain ]] && sed -i -e '/^    keepalive/d' "$dir/site.conf"
  private_nginx_conf "$dir" 4096 <<<"  include $dir/site.conf;"
  nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  curl -sS -o /dev/null --max-time 5 --retry 20 --retry-delay 1 --retry-all-errors -k \
    --resolve "$host:$port_https:127.0.0.1" "https://$host:$port_https/readyz" 2>/dev/null || true
}
stop_nginx() {
  kill -TERM "$nginx_pid"
  timeout 20 tail --pid="$nginx_pid" -f /dev/null
}

run_wrk() {
  unshare -m sh -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' _ "$tmp/hosts" \
    timeout $((duration + 30)) wrk -t1 -c"$conns" -d"${duration}s" "https://$host:$port_https$page" |
    awk '/Requests\/sec/ {print $2} /Non-2xx|Socket errors/ {print "errors: " $0 > "/dev/stderr"}'
}

declare -A results
for r in $(seq "$rounds"); do
  for variant in keepalive plain; do
    start_nginx "$variant"
    results[$variant]+="$(run_wrk) "
    stop_nginx
  done
  echo "round $r of $rounds done" >&2
done
for variant in keepalive plain; do
  median=$(tr ' ' '\n' <<<"${results[$variant]}" | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf '%-10s requests/s per round: %s median %s\n' "$variant" "${results[$variant]}" "$median"
done
