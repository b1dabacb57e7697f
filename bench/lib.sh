# shellcheck shell=bash
# Sourced by the benchmark scripts: the shell steps they share. It also makes
# bench/benchlib.py importable by their Python, without leaving compiled files in the
# source tree.
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export PYTHONPATH=$bench_dir${PYTHONPATH:+:$PYTHONPATH}
export PYTHONDONTWRITEBYTECODE=1

# install_missing COMMAND[:PACKAGE]... installs with apt the Debian package of each command
# that is missing (the command's own name when no package is given).
install_missing() {
  local need=() arg
  for arg in "$@"; do
    command -v "${arg%%:*}" >/dev/null || need+=("${arg#*:}")
  done
  if ((${#need[@]})); then
    echo "installing ${need[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
}

# require NAME HINT COMMAND... exits with status 1 and a message prefixed NAME when a
# command is missing; HINT says where to get it.
require() {
  local name=$1 hint=$2 tool
  shift 2
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "$name: $tool is missing ($hint)" >&2
      exit 1
    }
  done
}

# build_site DIR builds the site server in Release mode, without tests and benchmarks, in
# the build tree DIR, and prints the binary's path.
build_site() {
  cmake -S "$bench_dir/.." -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$1" --target quorra-vesk-site >/dev/null
  echo "$1/cmd/site/quorra-vesk-site"
}

# free_ports N prints N distinct loopback ports that were free a moment ago.
free_ports() {
  python3 -c 'import benchlib, sys; print(*benchlib.free_ports(int(sys.argv[1])))' "$1"
}

# raise_nofile lets this shell and what it starts open as many descriptors as many idle
# connections need, up to the hard limit.
raise_nofile() {
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
}

# private_nginx_conf DIR CONNECTIONS writes DIR/nginx.conf for one nginx worker in the
# foreground whose pid file, error log and temporary files all stay in DIR, so that it
# runs beside the machine's own nginx and leaves nothing behind. The http block's own
# lines come from standard input.
private_nginx_conf() {
  {
    cat <<EOF
daemon off;
worker_processes 1;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections $2; }
http {
  access_log off;
  client_body_temp_path $1/client_body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
EOF
    cat
    echo "}"
  } >"$1/nginx.conf"
}

# cache_tier_vcl DIR PORT ADDRESS... writes into DIR the site's VCL and the backends file it
# includes, with one host for each loopback ADDRESS, serving on PORT, each probed and
# added to the VCL's round-robin director, as an operator declares the hosts of the cache
# tier. The backend of ADDRESS a.b.c.d is named host_a_b_c_d.
cache_tier_vcl() {
  local dir=$1 port=$2 a
  shift 2
  mkdir -p "$dir"
  cp "$bench_dir/../deploy/varnish/quorra-vesk-site.vcl" "$dir/"
  {
    for a in "$@"; do
      printf 'backend host_%s {\n    .host = "%s";\n    .port = "%s";\n    .probe = quorra_vesk_site_ready;\n}\n' \
        "${a//./_}" "$a" "$port"
    done
    echo "sub vcl_init {"
    for a in "$@"; do printf '    quorra_vesk_site_hosts.add_backend(host_%s);\n' "${a//./_}"; done
    echo "}"
  } >"$dir/quorra-vesk-site-backends.vcl"
}
