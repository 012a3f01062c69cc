#!/usr/bin/env bash
# Runs a test command on a private D-Bus session bus with a throw-away HOME and XDG_RUNTIME_DIR and
# no display (so nothing can ever prompt):
#   with-keyring.sh COMMAND...                gnome-keyring-daemon serves the Secret Service with an
#                                             unlocked login keyring (the "default" collection);
#                                             VELMORA_KEYRING=ready, VELMORA_KEYRING_PID = its process.
#   with-keyring.sh --unavailable COMMAND...  a bus that activates nothing and no keyring, so every
#                                             Secret Service call fails at once; VELMORA_KEYRING=none.
# When the keyring cannot be brought up, the command runs with VELMORA_KEYRING_UNAVAILABLE saying why,
# so that its tests skip with that reason. gtest's test listing (--gtest_list_tests) runs directly.
set -euo pipefail

mode=keyring
if [ "${1:-}" = "--unavailable" ]; then
  mode=none
  shift
fi
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

missing=""
for tool in dbus-run-session dbus-daemon gnome-keyring-daemon gdbus timeout; do
  command -v "$tool" > /dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  export VELMORA_KEYRING_UNAVAILABLE="not installed:$missing"
  exec "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/home" "$scratch/run"
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

if [ "$mode" = none ]; then
  cat > "$scratch/noactivation.conf" << CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  export VELMORA_KEYRING=none
  timeout -k 5 110 dbus-run-session --config-file="$scratch/noactivation.conf" -- "$@"
  exit
fi

# The daemon runs in the foreground under the inner shell, which stops it when the command ends; the
# test may freeze it (SIGSTOP) to play a hung keyring, so it is woken before it is stopped.
timeout -k 5 110 dbus-run-session -- bash -c '
  printf %s velmora-test | gnome-keyring-daemon --foreground --unlock --components=secrets > /dev/null 2>&1 &
  keyring=$!
  if ! gdbus wait --session --timeout 5 org.freedesktop.secrets > /dev/null 2>&1; then
    kill "$keyring" 2> /dev/null; wait "$keyring" 2> /dev/null
    export VELMORA_KEYRING_UNAVAILABLE="gnome-keyring-daemon did not appear on the session bus"
    "$@"
    exit
  fi
  export VELMORA_KEYRING=ready VELMORA_KEYRING_PID=$keyring
  set +e
  "$@"
  status=$?
  kill -CONT "$keyring" 2> /dev/null; kill "$keyring" 2> /dev/null; wait "$keyring" 2> /dev/null
  exit $status' with-keyring "$@"
