#!/usr/bin/env bash
# A private PulseAudio server for tests: null sinks and a virtual microphone, nothing else.
#
#   pulse_session.sh start DIR     start a server whose runtime and home folders live under DIR;
#                                  prints what a client needs: PULSE_SERVER=unix:DIR/...
#   pulse_session.sh stop DIR      stop the server started under DIR
#   pulse_session.sh serve DIR     run the server in the foreground until it is killed (for a
#                                  test process that keeps it as a child; it prints nothing)
#   pulse_session.sh wait DIR      wait until the server under DIR answers; prints as start does
#   pulse_session.sh run -- CMD... start a server in a fresh temporary folder, run CMD with
#                                  PULSE_SERVER pointing at it, stop the server, exit with CMD's status
#
# A client needs nothing but PULSE_SERVER (same user, so the socket needs no cookie): its own HOME
# and XDG_RUNTIME_DIR stay as they are, for whatever else the same test run starts.
#
# Devices:
#   tv_out        null sink "Tessel Voice Out" (48 kHz mono s16); record it from tv_out.monitor
#   tv_mic_feed   null sink "Tessel Voice Mic Feed"; play into it to speak into tv_mic
#   tv_mic        source "Tessel Voice Mic", a remap of tv_mic_feed.monitor; the default source
# tv_out is the default sink. module-always-sink keeps a sink present if a test unloads them all.
set -euo pipefail

spec="rate=48000 channels=1 format=s16le"

server_address() {
  echo "unix:$1/runtime/pulse/native"
}

# The server's own commands run with its private folders.
with_env() {
  local dir=$1; shift
  XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" PULSE_SERVER="unix:$dir/runtime/pulse/native" "$@"
}

prepare() {
  mkdir -p "$1/runtime" "$1/home"
  chmod 700 "$1/runtime"
}

# -n: no default.pa, so nothing but what is listed here (no D-Bus, no stream-restore, no udev).
# --disable-shm: audio goes over the socket, not shared memory. With memfd blocks, PulseAudio 16
# aborts under load ("Cannot send block reference with non-registered memfd ID", then an assertion
# in memblock.c: its issue 824), which ends the server in the middle of a test.
server_args=(
  --exit-idle-time=-1 -n --disable-shm
  --load=module-native-protocol-unix
  --load="module-null-sink sink_name=tv_out $spec sink_properties='device.description=\"Tessel Voice Out\"'"
  --load="module-null-sink sink_name=tv_mic_feed $spec sink_properties='device.description=\"Tessel Voice Mic Feed\"'"
  --load="module-remap-source source_name=tv_mic master=tv_mic_feed.monitor $spec source_properties='device.description=\"Tessel Voice Mic\"'"
  --load=module-always-sink
)

serve() {
  local dir=$1
  prepare "$dir"
  XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" exec pulseaudio --daemonize=no "${server_args[@]}" \
    --log-target=file:"$dir/pulse.log" 2>>"$dir/pulse.log"
}

start() {
  local dir=$1
  prepare "$dir"
  with_env "$dir" pulseaudio --daemonize=yes "${server_args[@]}" --log-target=file:"$dir/pulse.log" 2>>"$dir/pulse.log"
  wait_ready "$dir"
}

wait_ready() {
  local dir=$1
  for _ in $(seq 200); do
    if with_env "$dir" pactl info >/dev/null 2>&1; then
      with_env "$dir" pactl set-default-sink tv_out
      with_env "$dir" pactl set-default-source tv_mic
      echo "PULSE_SERVER=$(server_address "$dir")"
      return 0
    fi
    sleep 0.05
  done
  echo "pulse_session: PulseAudio did not start; its log:" >&2
  cat "$dir/pulse.log" >&2 || true
  return 1
}

stop() {
  local dir=$1 pid=""
  [[ -f "$dir/runtime/pulse/pid" ]] && pid=$(cat "$dir/runtime/pulse/pid")
  with_env "$dir" pactl exit >/dev/null 2>&1 || true
  if [[ -n "$pid" ]]; then
    for _ in $(seq 60); do
      kill -0 "$pid" 2>/dev/null || return 0
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
  fi
}

case "${1:-}" in
  start) start "$2" ;;
  stop) stop "$2" ;;
  serve) serve "$2" ;;
  wait) wait_ready "$2" ;;
  run)
    shift
    [[ "${1:-}" == "--" ]] && shift
    dir=$(mktemp -d)
    trap 'stop "$dir"; rm -rf "$dir"' EXIT
    start "$dir" >/dev/null
    set +e
    PULSE_SERVER=$(server_address "$dir") "$@"
    exit $?
    ;;
  *) sed -n '2,16p' "$0" >&2; exit 2 ;;
esac
