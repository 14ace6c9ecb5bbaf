#!/usr/bin/env bash
# Runs the program against a local Grimwold world, all inside a private network namespace so that
# no media leaves the machine: livekit-server (started by tests/livekit/with_livekit_server.sh,
# the same runner the tests use), the token service and positions feed (devstack_world), three
# simulated players who walk and talk, and tessel_voice itself.
#
#   devstack/run_world.sh BUILD_DIR [--headless] [--tones] [--rate HZ] [--program PATH]
#
#   --headless  the program in a private X server with a virtual audio device and a keyring of its
#               own, as the tests run it (for a machine without a display); the X server's socket
#               folder is private too, so it cannot displace a desktop's X server
#   --tones     each walker publishes a steady tone of its own instead of speaking its name
#   --rate HZ   positions messages per second (10)
#   --program PATH  the program to run instead of BUILD_DIR/tessel_voice: an installed one, such as
#               /usr/bin/tessel_voice (the world and its walkers still come from BUILD_DIR)
#
# An ordinary user needs no root: the namespace is made inside a user namespace, and the program
# runs as that user again, reaching the display, the audio server and the session bus through the
# paths of their Unix sockets (abstract sockets belong to the network namespace they were made in).
# The codes the game would whisper appear on this terminal; commands typed here move the player.
# Ctrl-C, or closing the program's window, stops every process of the world.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

say() { printf '[devstack] %s\n' "$*"; }
fail() { printf 'scripts/run: %s\n' "$*" >&2; exit 1; }

# ------------------------------------------------------------------------------------------------
# Outside the namespace: check what the program must reach, then enter it.
# ------------------------------------------------------------------------------------------------
if [[ "${TV_WORLD_INSIDE:-}" != 1 ]]; then
  build=$(cd "${1:?usage: run_world.sh BUILD_DIR [--headless] [--tones] [--rate HZ] [--program PATH]}" && pwd)
  shift
  headless=0 tones=0 rate=10 program_path="$build/tessel_voice"
  while (($#)); do
    case $1 in
      --headless) headless=1 ;;
      --tones) tones=1 ;;
      --rate) rate=${2:?--rate needs a number}; shift ;;
      --program)
        program_path=$(command -v "${2:?--program needs the path of a tessel_voice}") || fail "no program $2"
        program_path=$(realpath -s "$program_path")
        shift ;;
      *) fail "unknown option $1 (options: --headless, --tones, --rate HZ, --program PATH)" ;;
    esac
    shift
  done
  [[ $rate =~ ^[0-9]+([.][0-9]+)?$ ]] || fail "--rate takes messages per second, not '$rate'"
  [[ -x $program_path ]] || fail "no program $program_path (build it, or name one with --program)"
  export TV_WORLD_PROGRAM=$program_path

  if ((headless)); then
    # The display, audio server and keyring the tests use, all inside the namespace with the world.
    exec env TV_WORLD_INSIDE=1 TV_WORLD_HEADLESS=1 TV_WORLD_ARGS="$build $tones $rate" TV_NETNS_PID=1 \
      "$here/tests/livekit/with_livekit_server.sh" "$here/.tools/bin/server" "$here/devstack/livekit/livekit.yaml" \
      -- "$here/tests/support/with_private_x_sockets.sh" bash "$here/tests/support/with_keyring.sh" "$0"
  fi

  # The display: an X server's path socket (the program's xcb tries it after the abstract one,
  # which belongs to the network namespace outside). On Wayland that is XWayland's.
  runtime=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
  if [[ -n "${DISPLAY:-}" ]]; then
    [[ $DISPLAY =~ ^(unix)?:([0-9]+)(\.[0-9]+)?$ ]] ||
      fail "DISPLAY=$DISPLAY is not a local X server; the namespace reaches only local sockets (use --headless)"
    [[ -S /tmp/.X11-unix/X${BASH_REMATCH[2]} ]] ||
      fail "no socket /tmp/.X11-unix/X${BASH_REMATCH[2]} for DISPLAY=$DISPLAY (use --headless)"
  elif [[ -n "${WAYLAND_DISPLAY:-}" ]]; then
    fail "only a Wayland display (WAYLAND_DISPLAY=$WAYLAND_DISPLAY): the program draws through X11; start" \
      "XWayland (or log in to an X11 session) so that DISPLAY is set, or use --headless"
  else
    fail "no display (neither DISPLAY nor WAYLAND_DISPLAY is set). To run the world with the program in a" \
      "private X server and virtual audio, as the tests do, run: scripts/run --headless"
  fi

  # The audio server: PulseAudio or PipeWire's pulse socket.
  if [[ -z "${PULSE_SERVER:-}" && -S $runtime/pulse/native ]]; then
    export PULSE_SERVER=unix:$runtime/pulse/native
  fi
  if [[ -z "${PULSE_SERVER:-}" ]]; then
    say "warning: no audio server socket at $runtime/pulse/native: you will hear nothing"
  elif [[ $PULSE_SERVER != unix:/* && $PULSE_SERVER != /* ]]; then
    say "warning: PULSE_SERVER=$PULSE_SERVER is not a Unix socket path; the namespace cannot reach it"
  fi

  # The session bus, for the keyring that keeps device tokens.
  if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" && -S $runtime/bus ]]; then
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus
  fi
  if [[ "${DBUS_SESSION_BUS_ADDRESS:-}" == *abstract=* || -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
    say "warning: no session bus at a socket path (DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS:-unset}):" \
      "the program cannot keep device tokens, so every sign-in needs a code"
  fi
  export XDG_RUNTIME_DIR=$runtime
  exec env TV_WORLD_INSIDE=1 TV_WORLD_ARGS="$build $tones $rate" TV_NETNS_PID=1 \
    "$here/tests/livekit/with_livekit_server.sh" "$here/.tools/bin/server" "$here/devstack/livekit/livekit.yaml" \
    -- "$0"
fi

# ------------------------------------------------------------------------------------------------
# Inside the namespace: the world, its walkers and the program.
# ------------------------------------------------------------------------------------------------
read -r build tones rate <<<"$TV_WORLD_ARGS"
[[ -n "${LIVEKIT_URL:-}" ]] || fail "run_world.sh runs inside with_livekit_server.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; say "stopping the world"; exit 130' INT TERM

as_user=()
if [[ -n "${TV_WORLD_HEADLESS:-}" ]]; then
  # A private X server and PulseAudio with null sinks (tests/support/pulse_session.sh); the keyring
  # is with_keyring.sh's. Everything runs as the namespace's root, so nobody needs mapping back.
  Xvfb -displayfd 4 -screen 0 1600x900x24 -nolisten tcp 4>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || fail "Xvfb did not start"
  export DISPLAY=":$(cat "$work/display")"
  "$here/tests/support/pulse_session.sh" serve "$work/pulse" &
  pids+=($!)
  export "$("$here/tests/support/pulse_session.sh" wait "$work/pulse")"
elif [[ -n "${TV_OUTER_UID:-}" && "${TV_OUTER_UID}" != 0 ]]; then
  # An ordinary user is root only in the namespace; the program runs as that user again, since
  # the session bus and the audio server check who connects.
  as_user=(unshare --user --map-user="$TV_OUTER_UID" --map-group="$TV_OUTER_GID" --)
fi

# A CA of this run's own and a certificate for 127.0.0.1, trusted by the program only.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Tessel Voice devstack CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null
(umask 077 && printf '%s' "$LIVEKIT_API_SECRET" >"$work/api-secret")

# The world reads the commands typed on this terminal.
exec 3<&0
"$build/devstack_world" --port 8443 --cert "$work/server.pem" --key "$work/server.key" --rate "$rate" \
  --livekit-url "$LIVEKIT_URL" --api-key "$LIVEKIT_API_KEY" --api-secret-file "$work/api-secret" <&3 &
world=$!
pids+=("$world")

# The walkers of the world's feed: each speaks its name, or with --tones holds a tone of its own;
# the name is in its token too, so the program lists it by name.
declare -A names=([111-111-111]=Aldric [222-222-222]=Brenna [333-333-333]=Corwin)
declare -A tone=([111-111-111]=330 [222-222-222]=440 [333-333-333]=550)
for identity in 111-111-111 222-222-222 333-333-333; do
  signal=(--sine "${tone[$identity]}" --amplitude 0.2)
  if ((!tones)); then
    espeak-ng -w "$work/$identity.wav" "${names[$identity]} here. ${names[$identity]} walking by." 2>/dev/null &&
      sox -q "$work/$identity.wav" -r 48000 -c 1 -b 16 -e signed-integer -t raw "$work/$identity.raw" pad 0 1.5 &&
      signal=(--speech "$work/$identity.raw" --amplitude 0.6)
  fi
  "$build/tv_sim_player" --url "$LIVEKIT_URL" --api-key "$LIVEKIT_API_KEY" --api-secret "$LIVEKIT_API_SECRET" \
    --identity "$identity" --name "${names[$identity]}" "${signal[@]}" </dev/null >"$work/sim-$identity.log" 2>&1 &
  pids+=($!)
done

TESSELVOICE_SERVICE_HOST=127.0.0.1:8443 TESSELVOICE_CA_FILE="$work/ca.pem" \
  "${as_user[@]}" "$TV_WORLD_PROGRAM" </dev/null >"$work/program.log" 2>&1 &
program=$!
pids+=("$program")

# The instructions once the token service answers.
for _ in $(seq 200); do
  (exec 5<>/dev/tcp/127.0.0.1/8443) 2>/dev/null && break
  kill -0 "$world" 2>/dev/null || fail "the world's token service did not start"
  sleep 0.05
done

cat <<EOF
[devstack] The local Grimwold world is up (token service and feed on 127.0.0.1:8443, LiveKit on
[devstack] $LIVEKIT_URL, all in a private network namespace). In the Tessel Voice window:
[devstack]   1. type the Orvane ID 123-456-789 (any nine digits that no walker has will do)
[devstack]   2. press "Gửi mã vào trong game": the code appears here, as "[grimwold] whisper to ..."
[devstack]   3. type the six characters of the code and press "Kết nối microphone"
[devstack] Three walkers circle you: Aldric (111-111-111) and Brenna (222-222-222) come near and go
[devstack] far; Corwin (333-333-333) always stays out of hearing range.
[devstack] Move yourself with commands typed here: n, s, e, w (1000 units a step), move X Y,
[devstack] where (who is how far and how loud), revoke 123-456-789, help. Ctrl-C stops everything.
[devstack] The program is $TV_WORLD_PROGRAM, started with TESSELVOICE_SERVICE_HOST=127.0.0.1:8443
[devstack] and TESSELVOICE_CA_FILE=$work/ca.pem (this run's CA).
EOF
if [[ -n "${TV_WORLD_HEADLESS:-}" ]]; then
  say "headless: the window is on a private X server ($DISPLAY inside the namespace), not on a screen"
fi

# The program's exit (its window closed) ends the run, and so does Ctrl-C.
status=0
wait "$program" || status=$?
say "the program ended (exit status $status); stopping the world"
tail -n 20 "$work/program.log" >&2 || true
exit "$status"
