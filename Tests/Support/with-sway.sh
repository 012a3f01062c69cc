#!/usr/bin/env bash
# Runs a test command against a headless sway of its own, the Wayland compositor whose data-control
# clipboard the tests drive (wl-copy and wl-paste are the other side):
#   with-sway.sh COMMAND...    WAYLAND_DISPLAY and XDG_RUNTIME_DIR name the private compositor;
#                              DISPLAY is unset.
# sway refuses to run as root, so under root it runs as nobody (65534) in a runtime folder owned by
# that user; root's clients can still connect. When sway cannot be brought up, the command runs with
# VELMORA_SWAY_UNAVAILABLE saying why, so that its tests skip with that reason. gtest's test listing
# (--gtest_list_tests) runs directly.
set -euo pipefail

for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then exec "$@"; fi
done

# wl-copy keeps what it serves in a folder of its own under /tmp (the path is fixed, TMPDIR does not
# move it) and leaves it behind when it is killed or its compositor goes: the command runs in a
# mount namespace of its own with a private /tmp, so those folders go when it ends. Where no
# namespace can be made, it runs as it is.
if [ -z "${VELMORA_SWAY_PRIVATE_TMP:-}" ] && command -v unshare > /dev/null; then
  userns=()
  [ "$(id -u)" = 0 ] || userns=(--user --map-current-user)
  if unshare "${userns[@]}" --mount true 2> /dev/null; then
    export VELMORA_SWAY_PRIVATE_TMP=1
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec unshare "${userns[@]}" --mount --propagation private -- \
      sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec "$0" "$@"' "$0" "$@"
  fi
fi

missing=""
for tool in sway wl-copy wl-paste; do
  command -v "$tool" > /dev/null || missing="$missing $tool"
done
[ "$(id -u)" = 0 ] && ! command -v setpriv > /dev/null && missing="$missing setpriv"
if [ -n "$missing" ]; then
  export VELMORA_SWAY_UNAVAILABLE="not installed:$missing"
  exec "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-sway.XXXXXX")
chmod 755 "$scratch"
run=$scratch/run
mkdir -m 700 "$run"
as=()
if [ "$(id -u)" = 0 ]; then
  chown 65534:65534 "$run"
  as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
printf 'xwayland disable\noutput HEADLESS-1 resolution 1280x720\n' > "$scratch/sway.conf"
chmod 644 "$scratch/sway.conf"

# Software rendering: the compositor needs no GPU, nor any GL driver.
env -u DISPLAY -u WAYLAND_DISPLAY WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  HOME="$run" XDG_RUNTIME_DIR="$run" "${as[@]}" sway -c "$scratch/sway.conf" > "$scratch/sway.log" 2>&1 &
sway=$!
stop() {
  kill "$sway" 2> /dev/null || true
  wait "$sway" 2> /dev/null || true
  rm -rf "$scratch"
}
trap stop EXIT

# The compositor is ready once its socket is there (it listens as it creates it); bounded to 20 s.
socket=""
for _ in $(seq 400); do
  for candidate in "$run"/wayland-[0-9]*; do
    if [ -S "$candidate" ]; then socket=$(basename "$candidate"); break; fi
  done
  [ -n "$socket" ] && break
  kill -0 "$sway" 2> /dev/null || break
  sleep 0.05
done

unset DISPLAY
if [ -z "$socket" ]; then
  export VELMORA_SWAY_UNAVAILABLE="sway did not start: $(tail -n 3 "$scratch/sway.log" | tr '\n' ' ')"
  unset WAYLAND_DISPLAY
else
  export WAYLAND_DISPLAY=$socket XDG_RUNTIME_DIR=$run
fi
set +e
"$@"
status=$?
exit $status
