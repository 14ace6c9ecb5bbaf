#!/usr/bin/env bash
# A private PulseAudio server for tests: null sinks and a virtual microphone, nothing else.
#
#   pulse_session.sh start DIR     start a server whose runtime and home folders live under DIR;
#                                  prints the environment a client needs (NAME=value lines)
#   pulse_session.sh stop DIR      stop the server started under DIR
#   pulse_session.sh run -- CMD... start a server in a fresh temporary folder, run CMD with its
#                                  environment, stop the server, exit with CMD's status
#
# Devices:
#   tv_out        null sink "Tessel Voice Out" (48 kHz mono s16); record it from tv_out.monitor
#   tv_mic_feed   null sink "Tessel Voice Mic Feed"; play into it to speak into tv_mic
#   tv_mic        source "Tessel Voice Mic", a remap of tv_mic_feed.monitor; the default source
# tv_out is the default sink. module-always-sink keeps a sink present if a test unloads them all.
set -euo pipefail

spec="rate=48000 channels=1 format=s16le"

env_lines() {
  local dir=$1
  echo "XDG_RUNTIME_DIR=$dir/runtime"
  echo "HOME=$dir/home"
  echo "PULSE_SERVER=unix:$dir/runtime/pulse/native"
}

with_env() {
  local dir=$1; shift
  XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home" PULSE_SERVER="unix:$dir/runtime/pulse/native" "$@"
}

start() {
  local dir=$1
  mkdir -p "$dir/runtime" "$dir/home"
  chmod 700 "$dir/runtime"
  # -n: no default.pa, so nothing but what is listed here (no D-Bus, no stream-restore, no udev).
  with_env "$dir" pulseaudio --daemonize=yes --exit-idle-time=-1 -n --log-target=file:"$dir/pulse.log" \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=tv_out $spec sink_properties='device.description=\"Tessel Voice Out\"'" \
    --load="module-null-sink sink_name=tv_mic_feed $spec sink_properties='device.description=\"Tessel Voice Mic Feed\"'" \
    --load="module-remap-source source_name=tv_mic master=tv_mic_feed.monitor $spec source_properties='device.description=\"Tessel Voice Mic\"'" \
    --load=module-always-sink 2>>"$dir/pulse.log"
  for _ in $(seq 100); do
    if with_env "$dir" pactl info >/dev/null 2>&1; then
      with_env "$dir" pactl set-default-sink tv_out
      with_env "$dir" pactl set-default-source tv_mic
      env_lines "$dir"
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
  run)
    shift
    [[ "${1:-}" == "--" ]] && shift
    dir=$(mktemp -d)
    trap 'stop "$dir"; rm -rf "$dir"' EXIT
    start "$dir" >/dev/null
    set +e
    with_env "$dir" "$@"
    exit $?
    ;;
  *) sed -n '2,10p' "$0" >&2; exit 2 ;;
esac
