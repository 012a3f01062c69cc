#!/usr/bin/env bash
# Runs a test command on an X server of its own (Xvfb), with Qt on its xcb platform:
#   with-xvfb.sh [--screen=WxHxD] COMMAND...
#                              DISPLAY names the private server (one screen of 1280x1024x24 unless
#                              given); WAYLAND_DISPLAY is unset and QT_QPA_PLATFORM=xcb.
# When Xvfb cannot be brought up, the command runs with VELMORA_XVFB_UNAVAILABLE saying why, so that
# its tests skip with that reason. gtest's test listing (--gtest_list_tests) runs directly.
set -euo pipefail

screen=1280x1024x24
case "${1:-}" in
  --screen=*) screen=${1#--screen=}; shift ;;
esac

for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

unset WAYLAND_DISPLAY DISPLAY
export QT_QPA_PLATFORM=xcb
if ! command -v Xvfb > /dev/null; then
  export VELMORA_XVFB_UNAVAILABLE="not installed: Xvfb"
  exec "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-xvfb.XXXXXX")
mkdir -m 700 "$scratch/run"
export XDG_RUNTIME_DIR=$scratch/run
# Xvfb writes its display number to descriptor 3 once it accepts clients. The file exists before
# the server starts, so that the polling below never reads a file that is not there yet.
: > "$scratch/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3> "$scratch/display" > "$scratch/xvfb.log" 2>&1 &
xvfb=$!
stop() {
  kill "$xvfb" 2> /dev/null || true
  wait "$xvfb" 2> /dev/null || true
  rm -rf "$scratch"
}
trap stop EXIT

display=""
for _ in $(seq 400); do
  display=$(tr -d '[:space:]' < "$scratch/display")
  [ -n "$display" ] && break
  kill -0 "$xvfb" 2> /dev/null || break
  sleep 0.05
done

if [ -z "$display" ]; then
  export VELMORA_XVFB_UNAVAILABLE="Xvfb did not start: $(tail -n 3 "$scratch/xvfb.log" | tr '\n' ' ')"
else
  export DISPLAY=:$display
fi
set +e
"$@"
status=$?
exit $status
