#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it on its defaults. Extra
# arguments are passed to the server (try --help-free flags such as -listen). Before the
# server starts it says where it will serve and how to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
scripts/setup.sh
site=$(build_site build/release)

# The address the server will listen on: its -listen flag, else its variable, else the
# default that internal/config defines.
listen=${QUORRA_VESK_SITE_LISTEN:-}
listen=${listen//[[:space:]]/}
version=
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -listen=* | --listen=*) listen=${args[i]#*=} ;;
    -listen | --listen) listen=${args[i + 1]:-} ;;
    -version | --version | -version=* | --version=*) version=1 ;;
  esac
done
[[ -n "$listen" ]] ||
  listen=$(sed -n 's/^constexpr std::string_view defaultListen = "\(.*\)";$/\1/p' internal/config/config.cpp)
[[ -n "$version" ]] || echo "serving http://$listen/ ; press Ctrl-C to stop" >&2
exec "$site" "$@"
