#!/usr/bin/env bash
# Runs a test program on a private X server (Xvfb), so that Qt Quick draws with OpenGL (Mesa) and
# video outputs show their pictures. Without Xvfb the program runs without a display and the tests
# that need one skip themselves.
set -euo pipefail

for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done
if ! command -v Xvfb > /dev/null; then
  echo "Xvfb is not installed (package xvfb): the tests that need a display are skipped"
  unset DISPLAY
  exec "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-xserver.XXXXXX")
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2> /dev/null || true
    wait "$xvfb_pid" 2> /dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# -displayfd picks a free display number and writes it once the server accepts clients.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$scratch/display" 2> "$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 300); do
  [ -s "$scratch/display" ] && break
  kill -0 "$xvfb_pid" 2> /dev/null || { cat "$scratch/xvfb.log"; echo "Xvfb did not start"; exit 1; }
  sleep 0.1
done
[ -s "$scratch/display" ] || { echo "Xvfb did not report its display"; exit 1; }
export DISPLAY=:$(cat "$scratch/display")
unset WAYLAND_DISPLAY
"$@"
