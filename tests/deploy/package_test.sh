#!/usr/bin/env bash
# The package's life on a machine with nginx, as dpkg and the README take it: install,
# the README's commands (two instances enabled, the nginx site linked), an upgrade to a
# build with a higher version, removal and purge. dpkg works on a private root
# (--root, with the maintainer scripts run outside a chroot and DPKG_ROOT set, as Debian
# does for a root being built), and tests/deploy/service_manager.sh stands in for
# systemctl and deb-systemd-invoke: it writes down every call of the maintainer scripts
# and really starts and stops the instances. After each step:
#
#   - nginx -t passes on a private nginx that reads the root's sites-enabled/;
#   - the calls to the service manager are those of each step: a reload after install,
#     upgrade and removal, each running instance restarted one after the other on
#     upgrade, and stopped on removal;
#   - no instance runs a deleted executable;
#   - the access log is Debian's www-data:adm 0640, and the purge leaves nothing.
#
# Everything listens on loopback; every instance is stopped by its PID on exit.
#
#   package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src=$1
build=$2
source "$src/scripts/lib.sh"

tmp=$(mktemp -d /tmp/qv-package.XXXXXX)
chmod 755 "$tmp"
root=$tmp/root
state=$tmp/state
declare -A instance_pid  # none here: the service manager keeps them in $state
source "$src/tests/deploy/lib.sh"
trap 'status=$?; set +e; for f in "$state"/*.pid; do [[ -e "$f" ]] && stop_pid "$(cat "$f")"; done
      (exit $status); finish_test "" "$state"/site-*.log "$tmp/dpkg.out"' EXIT

read -r port_a port_b < <(free_ports 2)

log "== two builds"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; die "cpack failed"; }
old=$(echo "$tmp"/quorra-vesk-site_*_amd64.deb)
[[ -f "$old" ]] || die "cpack made no single package: $old"
# The second build is the first with a higher version: dpkg replaces every file.
dpkg-deb -R "$old" "$tmp/new"
version=$(sed -n 's/^Version: //p' "$tmp/new/DEBIAN/control")
sed -i "s/^Version: .*/Version: $version+1/" "$tmp/new/DEBIAN/control"
new=$tmp/quorra-vesk-site_${version}+1_amd64.deb
dpkg-deb --root-owner-group -b "$tmp/new" "$new" >/dev/null
dpkg --compare-versions "$version+1" gt "$version" || die "$version+1 is not higher than $version"
log "$(basename "$old") then $(basename "$new")"

# The machine: dpkg's database, nginx's directories (the nginx package made them), a
# certificate for the site, and a running service manager.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc/nginx/sites-enabled" \
  "$root/var/log/nginx" "$root/etc/ssl/quorra-vesk-site" "$root/run/systemd/system" "$state" "$tmp/bin" "$tmp/nginx"
touch "$root/var/lib/dpkg/status"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
  -keyout "$root/etc/ssl/quorra-vesk-site/privkey.pem" \
  -out "$root/etc/ssl/quorra-vesk-site/fullchain.pem" 2>/dev/null
ln -s "$src/tests/deploy/service_manager.sh" "$tmp/bin/systemctl"
ln -s "$src/tests/deploy/service_manager.sh" "$tmp/bin/deb-systemd-invoke"
export QV_STATE=$state QV_ROOT=$root QV_SOURCE=$src PATH=$tmp/bin:$PATH
private_nginx_conf "$tmp/nginx" 64 <<EOF2
  error_log $tmp/nginx/error.log warn;
  include /etc/nginx/mime.types;
  include $root/etc/nginx/sites-enabled/*;
EOF2

dpkg_() {
  command dpkg --root="$root" --log="$tmp/dpkg.log" --force-script-chrootless --force-depends \
    --force-confdef --force-confold "$@" >>"$tmp/dpkg.out" 2>&1 || die "dpkg $*: $(tail -n 5 "$tmp/dpkg.out")"
}
nginx_t() {
  nginx -t -q -p "$tmp/nginx/" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" 2>"$tmp/nginx-t" ||
    fail "nginx -t after $1: $(cat "$tmp/nginx-t")"
}
# calls STEP WANT: the service manager's calls since the last step are WANT.
calls() {
  local got
  got=$(cat "$state/calls" 2>/dev/null || true)
  : >"$state/calls"
  log "$1: ${got//$'\n'/; }"
  [[ "$got" == "$2" ]] || fail "$1: the service manager was called with
$got
want
$2"
}
# no_deleted_executable STEP: no running instance runs an executable that is gone.
no_deleted_executable() {
  local f exe
  for f in "$state"/*.pid; do
    [[ -e "$f" ]] || continue
    exe=$(readlink "/proc/$(cat "$f")/exe") || continue
    [[ "$exe" != *" (deleted)" ]] || fail "$1: instance $(basename "$f" .pid) runs $exe"
  done
}
running_instances() { (cd "$state" && ls -- *.pid 2>/dev/null | sed 's/\.pid$//' | sort -n | paste -sd ' ') || true; }

log "== install"
dpkg_ -i "$old"
calls install "systemctl --system daemon-reload"
access_log=$root/var/log/nginx/quorra-vesk-site.access.log
[[ "$(stat -c '%U:%G %a' "$access_log")" == "www-data:adm 640" ]] ||
  fail "access log: $(stat -c '%U:%G %a' "$access_log"), Debian's are www-data:adm 640"
[[ "$(stat -c %a "$root/var/lib/quorra-vesk-site/acme")" == 755 ]] || fail "no ACME webroot"

# The README's commands after apt install, on the borrowed ports, with the site's files
# moved into the root.
site=$root/etc/nginx/sites-available/quorra-vesk-site.conf
sed -i -e "s#/etc/ssl/#$root/etc/ssl/#" -e "s#/var/log/nginx/#$root/var/log/nginx/#" \
  -e "s#/var/lib/quorra-vesk-site/#$root/var/lib/quorra-vesk-site/#" \
  -e "s/127\\.0\\.0\\.1:8092\\b/127.0.0.1:$port_a/" -e "s/127\\.0\\.0\\.1:8093\\b/127.0.0.1:$port_b/" "$site"
systemctl enable --now "quorra-vesk-site@$port_a" "quorra-vesk-site@$port_b"
: >"$state/calls"
rm -f "$root/etc/nginx/sites-enabled/default"
ln -s "$site" "$root/etc/nginx/sites-enabled/"
nginx_t install
[[ "$(running_instances)" == "$(printf '%s\n' "$port_a" "$port_b" | sort -n | paste -sd ' ')" ]] ||
  fail "instances running: $(running_instances)"
before=$(cat "$state"/*.pid | sort)

log "== upgrade"
dpkg_ -i "$new"
mapfile -t ports < <(printf '%s\n' "$port_a" "$port_b" | sort)
# The old package's postrm has systemd reload the unit files, then the new one's postinst.
calls upgrade "systemctl --system daemon-reload
systemctl --system daemon-reload
systemctl list-units --plain --no-legend --state=running quorra-vesk-site@*.service
deb-systemd-invoke try-restart quorra-vesk-site@${ports[0]}.service
deb-systemd-invoke try-restart quorra-vesk-site@${ports[1]}.service"
after=$(cat "$state"/*.pid | sort)
(($(comm -12 <(echo "$before") <(echo "$after") | wc -l) == 0)) || fail "the upgrade restarted nothing"
[[ "$(running_instances)" == "$(printf '%s\n' "$port_a" "$port_b" | sort -n | paste -sd ' ')" ]] ||
  fail "instances running after the upgrade: $(running_instances)"
no_deleted_executable upgrade
[[ "$("$root/usr/bin/quorra-vesk-site" -version)" == "quorra-vesk-site v"* ]] || fail "no executable"
nginx_t upgrade
for f in "$state"/site-*.log; do
  (($(grep -c '"msg":"site stopped"' "$f") == 1)) || fail "$f: the instance did not drain once"
done

log "== remove"
dpkg_ -r quorra-vesk-site
calls remove "systemctl list-units --plain --no-legend --state=running quorra-vesk-site@*.service
deb-systemd-invoke stop quorra-vesk-site@${ports[0]}.service
deb-systemd-invoke stop quorra-vesk-site@${ports[1]}.service
systemctl --system daemon-reload"
[[ -z "$(running_instances)" ]] || fail "instances still running after removal: $(running_instances)"
[[ ! -e "$root/usr/bin/quorra-vesk-site" ]] || fail "the executable is still there"
[[ -e "$site" ]] || fail "the removal took the nginx site, a configuration file"
nginx_t remove

log "== purge"
dpkg_ -P quorra-vesk-site
calls purge "systemctl --system daemon-reload"
nginx_t purge
left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -path ./etc/ssl -prune -o \
  \( -type f -o -type l \) -print | { grep -v -e '^./var/log/dpkg' || true; } | sort)
[[ -z "$left" ]] || fail "the purge left: $left"
log "nothing left but dpkg's database and the certificate"

((failures == 0)) || die "$failures checks failed"
log "ok"
