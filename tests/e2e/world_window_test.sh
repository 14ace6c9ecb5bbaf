#!/usr/bin/env bash
# The whole program from outside: the devstack world (token service and feed, livekit-server,
# simulated players on tones) in a private network namespace, a private X server with the
# accessibility bus, PulseAudio with null sinks and a keyring; then world_window_test.py drives
# the real window as a user would and checks what comes out of the speakers and what the media
# server sees.
#   world_window_test.sh PROGRAM BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [[ -z ${TV_E2E_INSIDE:-} ]]; then
  export TV_E2E_INSIDE=1
  exec "$repo/tests/livekit/with_livekit_server.sh" "$repo/.tools/bin/server" "$repo/devstack/livekit/livekit.yaml" \
    -- "$repo/tests/support/with_private_x_sockets.sh" bash "$repo/tests/support/with_keyring.sh" "$0" "$@"
fi
program=$1 build=$2

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
pids+=($!)
# Qt asks for the accessibility bus once, when the program starts: the launcher must own its name
# by then, or the window never shows on it (a loaded machine can take seconds to get there).
a11y_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 300); do a11y_up && break; sleep 0.1; done
a11y_up || { echo "the accessibility bus did not start" >&2; exit 1; }
"$repo/tests/support/pulse_session.sh" serve "$work/pulse" &
pids+=($!)
export "$("$repo/tests/support/pulse_session.sh" wait "$work/pulse")"

# The world's certificate, from a CA of this run's own that only the program trusts.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=e2e CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null

export TV_E2E_WORK=$work TV_E2E_BUILD=$build TV_E2E_PROGRAM=$program
status=0
/usr/bin/python3 "$here/world_window_test.py" || status=$?
if ((status != 0)); then
  echo "--- Xvfb (${pids[0]}: $(kill -0 "${pids[0]}" 2>/dev/null && echo running || echo gone))" >&2
  cat "$work/xvfb.log" >&2
fi
exit "$status"
