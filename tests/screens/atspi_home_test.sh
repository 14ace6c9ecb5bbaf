#!/usr/bin/env bash
# Runs the real program in a private X server and session bus with the accessibility bus up, then
# drives its home screen through the AT-SPI tree (atspi_home_test.py).
#   atspi_home_test.sh PROGRAM
set -euo pipefail
program=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ -z ${TV_ATSPI_INSIDE:-} ]]; then
  export TV_ATSPI_INSIDE=1
  exec dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime HOME=$work/home
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" && chmod 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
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

# Nothing listens on port 9 of the loopback: a code request fails at once with the client's error.
# The X11 platform's libraries leave allocations behind in modules unloaded at exit, which cannot
# be attributed; memory errors still abort the program.
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=1 \
  TESSELVOICE_SERVICE_HOST=127.0.0.1:9 \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
  "$program" >"$work/program.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")

status=0
/usr/bin/python3 "$here/atspi_home_test.py" "$program_pid" || status=$?
if ((status != 0)); then
  echo "--- program output" >&2
  cat "$work/program.log" >&2
fi
exit "$status"
