#!/usr/bin/env bash
# Runs the program against a local Grimwold world, all inside a private network namespace so that
# no media leaves the machine: livekit-server, the token service and positions feed
# (devstack_world), three simulated players who walk and talk, and tessel_voice itself.
#   devstack/run_world.sh BUILD_DIR
# The codes the game would whisper are printed here, on the terminal, as "[grimwold] whisper to ...".
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:?usage: run_world.sh BUILD_DIR}" && pwd)

if [[ "${TV_WORLD_NETNS:-}" != 1 ]]; then
  exec env TV_WORLD_NETNS=1 unshare --net --fork -- "$0" "$build"
fi

server=$here/.tools/bin/server
config=$here/devstack/livekit/livekit.yaml
[[ -x "$server" ]] || { echo "livekit-server not found at $server: run scripts/setup" >&2; exit 1; }

ip link set lo up
ip link add tv-dev0 type veth peer name tv-dev1
ip addr add 10.77.0.1/24 dev tv-dev0
ip link set tv-dev0 up
ip link set tv-dev1 up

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

api_key=tesselvoice-dev
sed -n "s/^ *$api_key: *//p" "$config" >"$work/api-secret"
livekit_url=ws://10.77.0.1:7980

"$server" --config "$config" --dev >"$work/livekit.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do (exec 3<>/dev/tcp/10.77.0.1/7980) 2>/dev/null && break; sleep 0.05; done

"$build/devstack_world" --port 8443 --cert "$work/server.pem" --key "$work/server.key" \
  --livekit-url "$livekit_url" --api-key "$api_key" --api-secret-file "$work/api-secret" &
pids+=($!)

# The walkers of the world's feed, each publishing a tone of its own.
declare -A tone=([111-111-111]=330 [222-222-222]=440 [333-333-333]=550)
for identity in "${!tone[@]}"; do
  "$build/tv_sim_player" --url "$livekit_url" --api-key "$api_key" --api-secret "$(cat "$work/api-secret")" \
    --identity "$identity" --sine "${tone[$identity]}" --amplitude 0.2 >"$work/sim-$identity.log" 2>&1 &
  pids+=($!)
done

echo "[devstack] world ready: token service and feed on 127.0.0.1:8443, LiveKit on $livekit_url, three walkers"
TESSELVOICE_SERVICE_HOST=127.0.0.1:8443 TESSELVOICE_CA_FILE="$work/ca.pem" "$build/tessel_voice"
