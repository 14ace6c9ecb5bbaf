#!/usr/bin/env bash
# The soak: the whole program, from its real window, for a long run with faults on a schedule.
# The devstack world (token service) and livekit-server in a private network and process
# namespace, so that nothing the run starts outlives it; a private X server with the accessibility
# bus, PulseAudio with null sinks and a keyring; then soak.py signs in through the window, walks ten
# simulated players in and out of range, records the speakers and prints figures as it goes.
#   soak.sh BUILD_DIR [MINUTES]      (scripts/bench soak [MINUTES] runs it on the release build)
# TV_SOAK_WRAP, when set, is put in front of the program's command line (for example a heap
# profiler: TV_SOAK_WRAP="heaptrack -o /tmp/soak-heap").
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [[ -z ${TV_SOAK_INSIDE:-} ]]; then
  minutes=${2:-30}
  [[ $minutes =~ ^[0-9]+$ ]] || { echo "soak.sh: minutes are a whole number, not $minutes" >&2; exit 2; }
  export TV_SOAK_INSIDE=1 TV_NETNS_PID=1
  # Every wait inside is bounded; this bounds the whole run as well (the start-up and the end
  # take a few minutes at most).
  exec timeout --kill-after=30 "$((minutes * 60 + 660))" \
    "$repo/tests/livekit/with_livekit_server.sh" "$repo/.tools/bin/server" "$repo/devstack/livekit/livekit.yaml" \
    -- "$repo/tests/support/with_private_x_sockets.sh" bash "$repo/tests/support/with_keyring.sh" "$0" "$@"
fi
build=$(cd "$1" && pwd)
minutes=${2:-30}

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

# The service's certificate, from a CA of this run's own that only the program trusts.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=soak CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null

export TV_SOAK_WORK=$work TV_SOAK_BUILD=$build TV_SOAK_MINUTES=$minutes TV_SOAK_REPO=$repo
/usr/bin/python3 -u "$here/soak.py"
