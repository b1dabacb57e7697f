#!/usr/bin/env bash
# A stand-in for systemd's systemctl and deb-systemd-invoke, for the package's maintainer
# scripts and the README's commands where no systemd runs: it writes each call to
# $QV_STATE/calls, and starts, restarts and stops quorra-vesk-site@PORT instances from the
# unit file installed under $QV_ROOT, as systemd would for a Type=notify unit: a start
# returns once the instance says READY=1 (tests/deploy/notified.py), a stop once the
# instance has drained and exited. Each running instance's PID is in $QV_STATE/PORT.pid.
set -euo pipefail
: "${QV_STATE:?}" "${QV_ROOT:?}" "${QV_SOURCE:?}"
echo "$(basename "$0") $*" >>"$QV_STATE/calls"

running() {
  local f
  for f in "$QV_STATE"/*.pid; do
    [[ -e "$f" ]] && kill -0 "$(cat "$f")" 2>/dev/null && basename "$f" .pid
  done
  return 0
}

start() {
  local port=$1 unit=$QV_ROOT/usr/lib/systemd/system/quorra-vesk-site@.service
  local exec_start env_file ready=$QV_STATE/$1.ready
  [[ -e "$QV_STATE/$port.pid" ]] && kill -0 "$(cat "$QV_STATE/$port.pid")" 2>/dev/null && return 0
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  exec_start=${exec_start//%i/$port}
  exec_start=$QV_ROOT${exec_start}
  env_file=$QV_ROOT$(sed -n 's/^EnvironmentFile=-\?//p' "$unit")
  rm -f "$ready"
  # shellcheck disable=SC2046,SC2086
  env -i $(grep -E '^[A-Z_]+=' "$env_file") \
    python3 "$QV_SOURCE/tests/deploy/notified.py" "$ready" $exec_start \
    2>>"$QV_STATE/site-$port.log" </dev/null >/dev/null &
  for _ in $(seq 300); do
    [[ -s "$ready" ]] && break
    sleep 0.1
  done
  [[ -s "$ready" ]] || { echo "quorra-vesk-site@$port never said READY=1" >&2; exit 1; }
  cp "$ready" "$QV_STATE/$port.pid"
}

stop() {
  local f=$QV_STATE/$1.pid pid
  [[ -e "$f" ]] || return 0
  pid=$(cat "$f")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 250); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  rm -f "$f"
}

# port UNIT: the instance name of a quorra-vesk-site@PORT unit, or a failure.
port() {
  local p=${1#quorra-vesk-site@}
  p=${p%.service}
  [[ "$p" =~ ^[0-9]+$ ]] || { echo "$(basename "$0"): unknown unit $1" >&2; exit 1; }
  echo "$p"
}

args=("$@")
[[ "${args[0]:-}" == --system ]] && args=("${args[@]:1}")
verb=${args[0]:-}
units=("${args[@]:1}")
case "$verb" in
  daemon-reload) ;;
  list-units)
    for p in $(running); do
      echo "quorra-vesk-site@$p.service loaded active running Quorra Vesk website on 127.0.0.1:$p"
    done
    ;;
  enable)
    [[ "${units[0]:-}" == --now ]] || { echo "enable without --now" >&2; exit 1; }
    for u in "${units[@]:1}"; do start "$(port "$u")"; done
    ;;
  start) for u in "${units[@]}"; do start "$(port "$u")"; done ;;
  stop) for u in "${units[@]}"; do stop "$(port "$u")"; done ;;
  restart)
    for u in "${units[@]}"; do
      stop "$(port "$u")"
      start "$(port "$u")"
    done
    ;;
  try-restart)
    for u in "${units[@]}"; do
      p=$(port "$u")
      running | grep -qx "$p" || continue
      stop "$p"
      start "$p"
    done
    ;;
  *)
    echo "$(basename "$0"): $verb is not simulated" >&2
    exit 1
    ;;
esac
