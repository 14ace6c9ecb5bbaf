#!/usr/bin/env bash
# Runs a command next to a livekit-server of its own, inside a private network namespace:
#   with_livekit_server.sh SERVER CONFIG -- COMMAND...
# The namespace has lo and a veth pair whose one end has 10.77.0.1/24 (the engine ignores loopback
# candidates, so the media goes over that address). Nothing in it can reach or be reached from
# outside. The command sees LIVEKIT_URL, LIVEKIT_API_KEY and LIVEKIT_API_SECRET, and
# LIVEKIT_SERVER_PID for the cases that stop the server mid-call (then LIVEKIT_RESTART starts
# it again with the same config).
#
# Root gets a network namespace alone. An ordinary user gets it inside a user namespace of their
# own in which they are root (unshare --user --map-root-user); TV_OUTER_UID and TV_OUTER_GID then
# name who they are outside, for a command that must be that user again (see devstack/run_world.sh).
# With TV_NETNS_PID=1 the namespace has its own process ids too: when the runner ends, the kernel
# ends whatever is still running in it.
set -euo pipefail

if [[ "${TV_IN_NETNS:-}" != 1 ]]; then
  namespaces=(--net)
  [[ "${TV_NETNS_PID:-}" == 1 ]] && namespaces+=(--pid)
  if ((EUID != 0)); then
    if ! unshare --user --map-root-user --net true 2>/dev/null; then
      echo "This kernel does not let an ordinary user make user namespaces (unshare --user --map-root-user" \
        "--net failed): allow them (sudo sysctl -w user.max_user_namespaces=15000; on Ubuntu also" \
        "sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0) or run this as root." >&2
      exit 1
    fi
    exec env TV_IN_NETNS=1 TV_OUTER_UID="$(id -u)" TV_OUTER_GID="$(id -g)" \
      unshare --user --map-root-user "${namespaces[@]}" --fork -- "$0" "$@"
  fi
  exec env TV_IN_NETNS=1 unshare "${namespaces[@]}" --fork -- "$0" "$@"
fi

server=$1 config=$2
shift 2
[[ "${1:-}" == "--" ]] && shift

[[ -x "$server" ]] || { echo "livekit-server not found at $server: run scripts/setup" >&2; exit 1; }

ip link set lo up
ip link add tv-lk0 type veth peer name tv-lk1
ip addr add 10.77.0.1/24 dev tv-lk0
ip link set tv-lk0 up
ip link set tv-lk1 up

workdir=$(mktemp -d)
log="$workdir/server.log"
trap 'kill -9 "$(cat "$workdir/pid" 2>/dev/null)" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$workdir"' EXIT

start_server() {
  "$server" --config "$config" --dev >>"$log" 2>&1 &
  echo $! >"$workdir/pid"
  for _ in $(seq 1 200); do
    if (exec 3<>/dev/tcp/10.77.0.1/7980) 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "livekit-server did not start; its log:" >&2
  cat "$log" >&2
  return 1
}
start_server

export LIVEKIT_URL=ws://10.77.0.1:7980
export LIVEKIT_API_KEY=tesselvoice-dev
export LIVEKIT_API_SECRET=$(sed -n 's/^ *tesselvoice-dev: *//p' "$config")
export LIVEKIT_SERVER_PID_FILE="$workdir/pid"
export LIVEKIT_SERVER_LOG="$log"
export LIVEKIT_SERVER_BIN="$server" LIVEKIT_SERVER_CONFIG="$config"

status=0
"$@" || status=$?
if ((status != 0)) && [[ -n "${TV_SHOW_SERVER_LOG:-}" ]]; then cat "$log" >&2; fi
exit $status
