#!/usr/bin/env bash
# The speech check: what the far player hears of us, judged by a speech recogniser.
#   speech.sh BUILD_DIR [CALLS]       (scripts/bench speech [CALLS] runs it on the release build)
# Makes the two talkers' speech, then for each call (default 2) runs the program's media path
# (speech_bench) against the far player (far_player.py) beside a livekit-server of its own in a
# private network namespace, on a PulseAudio server of its own whose loopback carries what the
# program plays back into its microphone; then judges every call's recordings at once
# (speech_tools.py judge). TV_SPEECH_KEEP=DIR keeps the speech and the recordings in DIR.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
calls=${2:-2}
[[ $calls =~ ^[1-9][0-9]*$ ]] || { echo "speech.sh: calls are a whole number, not $calls" >&2; exit 2; }
python=$repo/.tools/speech-venv/bin/python
[[ -x $python ]] || { echo "speech.sh: no $python; run scripts/setup speech" >&2; exit 1; }

if [[ -n ${TV_SPEECH_KEEP:-} ]]; then
  work=$TV_SPEECH_KEEP
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
"$python" "$here/speech_tools.py" say "$here/script.json" "$work/speech"
runs=()
for ((call = 1; call <= calls; call++)); do
  run=$work/call-$call
  rm -rf "$run" && mkdir -p "$run"
  echo "call $call of $calls:"
  # Every wait inside is bounded; so is the whole call.
  timeout --kill-after=10 300 \
    "$repo/tests/livekit/with_livekit_server.sh" "$repo/.tools/bin/server" "$repo/devstack/livekit/livekit.yaml" -- \
    bash "$repo/tests/support/pulse_session.sh" run -- "$build/speech_bench" "$work/speech" "$run"
  runs+=("$run")
done
"$python" "$here/speech_tools.py" judge "$here/script.json" "$work/speech" "${runs[@]}" 2> >(grep -v -e '^\[transformers\]' -e 'Loading weights' >&2)
