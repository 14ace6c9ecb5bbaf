#!/usr/bin/env bash
# Runs the program against a local Grimwold world, all inside a private network namespace so that
# no media leaves the machine: livekit-server (started by tests/livekit/with_livekit_server.sh,
# the same runner the tests use), the token service and positions feed (devstack_world), three
# simulated players who walk and talk, and tessel_voice itself.
#   devstack/run_world.sh BUILD_DIR
# The codes the game would whisper are printed here, on the terminal, as "[grimwold] whisper to ...".
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:?usage: run_world.sh BUILD_DIR}" && pwd)

if [[ -z "${LIVEKIT_URL:-}" ]]; then
  exec "$here/tests/livekit/with_livekit_server.sh" "$here/.tools/bin/server" "$here/devstack/livekit/livekit.yaml" \
    -- "$0" "$build"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A CA of this run's own and a certificate for 127.0.0.1, trusted by the program only.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Tessel Voice devstack CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null
printf '%s' "$LIVEKIT_API_SECRET" >"$work/api-secret"

"$build/devstack_world" --port 8443 --cert "$work/server.pem" --key "$work/server.key" \
  --livekit-url "$LIVEKIT_URL" --api-key "$LIVEKIT_API_KEY" --api-secret-file "$work/api-secret" &
pids+=($!)

# The walkers of the world's feed, each publishing a tone of its own.
declare -A tone=([111-111-111]=330 [222-222-222]=440 [333-333-333]=550)
for identity in "${!tone[@]}"; do
  "$build/tv_sim_player" --url "$LIVEKIT_URL" --api-key "$LIVEKIT_API_KEY" --api-secret "$LIVEKIT_API_SECRET" \
    --identity "$identity" --sine "${tone[$identity]}" --amplitude 0.2 >"$work/sim-$identity.log" 2>&1 &
  pids+=($!)
done

echo "[devstack] world ready: token service and feed on 127.0.0.1:8443, LiveKit on $LIVEKIT_URL, three walkers"
TESSELVOICE_SERVICE_HOST=127.0.0.1:8443 TESSELVOICE_CA_FILE="$work/ca.pem" "$build/tessel_voice"
