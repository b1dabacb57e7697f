# shellcheck shell=bash
# Sourced by the scripts of scripts/ and bench/ and by the deploy test: the shell steps
# they share. It also makes bench/benchlib.py importable by their Python, without leaving
# compiled files in the source tree.
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# A step that fails inside $(...) stops the script there too, with the step's own message,
# rather than leaving a half-made result to fail later.
shopt -s inherit_errexit
export PYTHONPATH=$source_dir/bench${PYTHONPATH:+:$PYTHONPATH}
export PYTHONDONTWRITEBYTECODE=1

# install_packages PACKAGE... installs with apt-get the Debian packages that are not
# installed yet.
install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# formatter_version is the one clang-format whose output the code is held to.
formatter_version=14

# debian_release sets boost_version and llvm_version, the Boost and the clang (with its
# libc++ and libFuzzer) packaged for the Debian release this runs on, and release, its
# number; on another system it prints what is supported to standard error and returns 1.
debian_release() {
  release=$( (. /etc/os-release 2>/dev/null && [[ "${ID:-}" == debian ]] && echo "${VERSION_ID:-}") || true)
  [[ "$(uname -m)" == x86_64 ]] || release=
  case "$release" in
    12) boost_version=1.81 llvm_version=16 ;;
    13) boost_version=1.83 llvm_version=19 ;;
    *)
      echo "this system is not Debian 12 or 13 on amd64, where these scripts install packages" >&2
      return 1
      ;;
  esac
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

# configure_build DIR [CMAKE OPTION...] configures the build tree DIR with Ninja and
# warnings as errors.
configure_build() {
  local dir=$1
  shift
  cmake -S "$source_dir" -B "$dir" -G Ninja -DQV_WERROR=ON "$@" >/dev/null
}

# build_site DIR builds the site server in Release mode, without tests and benchmarks, in
# the build tree DIR, and prints the binary's path; the build's own output goes to
# standard error.
build_site() {
  configure_build "$1" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
  cmake --build "$1" --target quorra-vesk-site >&2
  echo "$1/cmd/site/quorra-vesk-site"
}

# build_sanitized DIR [TARGET...] builds the tree DIR, or only its TARGETs, as a debug
# build under AddressSanitizer and UndefinedBehaviorSanitizer.
build_sanitized() {
  local dir=$1 targets=()
  shift
  (($#)) && targets=(--target "$@")
  configure_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON
  cmake --build "$dir" "${targets[@]}"
}

# export_sanitizer_options sets the sanitizers' options for what this shell runs next:
# leaks are errors, and every finding aborts with its stack.
export_sanitizer_options() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
}

# free_ports N [ADDRESS...] prints N distinct loopback ports that were free a moment ago on
# every ADDRESS (default 127.0.0.1).
free_ports() {
  python3 -c 'import benchlib, sys
print(*benchlib.free_ports(int(sys.argv[1]), sys.argv[2:] or ["127.0.0.1"]))' "$@"
}

# serve_keep_alive NAME N PATH [--traced] COMMAND... runs COMMAND, in which {addr} stands
# for a free loopback address, sends it N requests for PATH over 8 keep-alive connections,
# with HEADER (one more header field line) when set, then stops the server with SIGTERM and
# waits for COMMAND; with --traced the server is COMMAND's child (COMMAND a tracer).
# Failures are prefixed NAME.
serve_keep_alive() {
  python3 -c 'import benchlib, os, sys
benchlib.name, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
traced = sys.argv[4] == "--traced"
benchlib.serve_keep_alive(sys.argv[4 + traced:], n, path, os.environ.get("HEADER", ""), traced)' "$@"
}

# counting_runs NAME BINARY [PATH...] sets what a script that counts per request from two
# runs of the server under a tool needs: bin, paths (default /healthz /docs/), n1 and n2
# (N1 and N2, default 1000 and 5000), and tmp, a directory removed at exit. NAME prefixes
# the usage message.
counting_runs() {
  (($# >= 2)) || {
    echo "usage: $1 BINARY [PATH...]" >&2
    exit 2
  }
  # shellcheck disable=SC2034 # read by the script that calls
  {
    bin=$2
    paths=("${@:3}")
    ((${#paths[@]})) || paths=(/healthz /docs/)
    n1=${N1:-1000}
    n2=${N2:-5000}
    tmp=$(mktemp -d)
  }
  trap 'rm -rf "$tmp"' EXIT
}

# raise_nofile lets this shell and what it starts open as many descriptors as many idle
# connections need, up to the hard limit.
raise_nofile() {
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
}

# private_nginx_conf DIR CONNECTIONS writes DIR/nginx.conf, benchlib's private nginx
# configuration, with the http block's own lines read from standard input.
private_nginx_conf() {
  python3 -c 'import benchlib, sys
benchlib.write_nginx_conf(sys.argv[1], sys.stdin.read(), int(sys.argv[2]))' "$1" "$2"
}

# cache_tier_vcl DIR PORT ADDRESS... writes into DIR the site's VCL and the backends file it
# includes, with one host for each loopback ADDRESS, serving on PORT, each probed and
# added to the VCL's round-robin director, as an operator declares the hosts of the cache
# tier. The backend of ADDRESS a.b.c.d is named host_a_b_c_d.
cache_tier_vcl() {
  local dir=$1 port=$2 a
  shift 2
  mkdir -p "$dir"
  cp "$source_dir/deploy/varnish/quorra-vesk-site.vcl" "$dir/"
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
