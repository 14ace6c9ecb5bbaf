#!/usr/bin/env bash
# Runs a command against a private Secret Service: a D-Bus session of its own, fresh runtime and
# home folders, and gnome-keyring serving an unlocked "login" keyring.
#
#   with_keyring.sh CMD...     run CMD in that world; exits with CMD's status
#   with_keyring.sh --restart  (from inside such a run) stop the keyring daemon and start a new
#                              one on the same home folder, as after a reboot
#   with_keyring.sh --start    (from inside such a run) start the daemon again after it was
#                              killed; the "login" keyring on disk comes back unlocked
#
# CMD finds this script in TV_KEYRING_SCRIPT, for --restart.
set -euo pipefail

# The test keyring's password: gnome-keyring needs a non-empty one to create "login".
password=tesselvoice-test

secrets_pid() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '{print $2}'
}

start_daemon() {
  # --login creates the "login" keyring (or opens the one on disk) and unlocks it.
  printf '%s' "$password" | gnome-keyring-daemon --login >/dev/null
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  for _ in $(seq 100); do
    [[ -n "$(secrets_pid)" ]] && return 0
    sleep 0.05
  done
  echo "with_keyring: gnome-keyring did not take the Secret Service name" >&2
  return 1
}

stop_daemon() {
  local pid
  pid=$(secrets_pid)
  [[ -z "$pid" ]] && return 0
  # A daemon a test stopped (SIGSTOP) ends only once it runs again.
  kill "$pid" 2>/dev/null || true
  kill -CONT "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  echo "with_keyring: gnome-keyring ($pid) did not stop" >&2
  return 1
}

case "${1:-}" in
  "")
    sed -n '2,11p' "$0" >&2
    exit 2
    ;;
  --restart)
    [[ -n "${TV_KEYRING_SCRIPT:-}" ]] || { echo "with_keyring: --restart outside a keyring run" >&2; exit 2; }
    before=$(secrets_pid)
    [[ -n "$before" ]] || { echo "with_keyring: no keyring daemon to restart" >&2; exit 1; }
    stop_daemon
    start_daemon
    after=$(secrets_pid)
    [[ "$after" != "$before" ]] || { echo "with_keyring: the keyring daemon was not replaced" >&2; exit 1; }
    ;;
  --start)
    [[ -n "${TV_KEYRING_SCRIPT:-}" ]] || { echo "with_keyring: --start outside a keyring run" >&2; exit 2; }
    [[ -z "$(secrets_pid)" ]] || { echo "with_keyring: a keyring daemon is running already" >&2; exit 1; }
    start_daemon
    ;;
  --inside)
    shift
    root=$(mktemp -d)
    trap 'stop_daemon || true; rm -rf "$root"' EXIT
    mkdir -p "$root/runtime" "$root/home"
    chmod 700 "$root/runtime"
    export XDG_RUNTIME_DIR="$root/runtime" HOME="$root/home"
    unset DISPLAY WAYLAND_DISPLAY
    # A daemon the bus starts on demand (a call after the first one died) sees these folders too.
    dbus-update-activation-environment HOME XDG_RUNTIME_DIR
    export TV_KEYRING_SCRIPT
    TV_KEYRING_SCRIPT=$(readlink -f "$0")
    start_daemon
    set +e
    "$@"
    status=$?
    exit $status
    ;;
  *)
    exec dbus-run-session -- bash "$0" --inside "$@"
    ;;
esac
