#!/usr/bin/env bash
# The speaking indicator's whole latency on the real program: from a talker's first syllable to
# the ring on that player's row in the real window. The devstack world and livekit-server in a
# private network namespace, a private X server with the accessibility bus, PulseAudio with null
# sinks and a keyring (as the end-to-end test has them); then speaking_ring.py signs in through
# the window and times each round (see there).
#   speaking_ring.sh PROGRAM BUILD_DIR [ROUNDS]     (scripts/bench speaking runs it on the release build)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [[ -z ${TV_RING_INSIDE:-} ]]; then
  export TV_RING_INSIDE=1
  # Every wait inside is bounded; this bounds the whole run as well.
  exec timeout --kill-after=30 900 \
    "$repo/tests/livekit/with_livekit_server.sh" "$repo/.tools/bin/server" "$repo/devstack/livekit/livekit.yaml" \
    -- "$repo/tests/support/with_private_x_sockets.sh" bash "$repo/tests/support/with_keyring.sh" "$0" "$@"
fi
program=$(realpath "$1") build=$(cd "$2" && pwd) rounds=${3:-40}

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
"$repo/tests/support/pulse_session.sh" serve "$work/pulse" &
pids+=($!)
export "$("$repo/tests/support/pulse_session.sh" wait "$work/pulse")"

# The world's certificate, from a CA of this run's own that only the program trusts.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=bench CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null

export TV_E2E_WORK=$work TV_E2E_BUILD=$build TV_E2E_PROGRAM=$program TV_RING_ROUNDS=$rounds TV_RING_REPO=$repo
status=0
/usr/bin/python3 -u "$here/speaking_ring.py" || status=$?
if ((status != 0)); then
  for log in "$work"/*.log "$work"/*.err; do
    [[ -s $log ]] && { echo "--- $(basename "$log")" >&2; tail -n 20 "$log" >&2; }
  done
fi
exit "$status"
