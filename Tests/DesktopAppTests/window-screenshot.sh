#!/usr/bin/env bash
# Starts the real velmora-desktop and keeps a picture of its window:
#   window-screenshot.sh PROGRAM PICTURE [dark]
# With "dark", the desktop is in dark mode as a GTK desktop tells Qt so: the GTK platform theme with
# a dark GTK theme. The program forces no style and no palette, so its window must come out dark.
# The picture is for people to look at, not compared pixel by pixel; the test fails only when the
# window never appears or the picture is blank. Run it under with-keyring.sh, which gives it a
# throw-away home, a private session bus and a keyring, so nothing is paired, and inside that under
# with-xvfb.sh, which gives it a private X server.
# Exit status 77 (a skip) when a tool it needs is missing.
set -euo pipefail
program=$1 picture=$2 scheme=${3:-}

for tool in xwininfo import identify timeout; do
  if ! command -v "$tool" > /dev/null; then
    echo "skipped: $tool is not installed (packages xvfb, x11-utils, imagemagick)"
    exit 77
  fi
done
if [ -n "${VELMORA_XVFB_UNAVAILABLE:-}" ]; then
  echo "skipped: no X server: $VELMORA_XVFB_UNAVAILABLE"
  exit 77
fi
if [ -n "${VELMORA_KEYRING_UNAVAILABLE:-}" ]; then
  echo "skipped: no keyring: $VELMORA_KEYRING_UNAVAILABLE"
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-window.XXXXXX")
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then
    kill "$app_pid" 2> /dev/null || true
    wait "$app_pid" 2> /dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

unset WAYLAND_DISPLAY QT_QPA_PLATFORM
export QT_QUICK_BACKEND=software
if [ "$scheme" = dark ]; then
  plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2> /dev/null || true)
  if [ ! -e "$plugins/platformthemes/libqgtk3.so" ]; then
    echo "skipped: no GTK platform theme for Qt (package qt6-gtk-platformtheme)"
    exit 77
  fi
  export QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark
fi

"$program" > "$scratch/app.log" 2>&1 &
app_pid=$!

# The main window is the viewable one of the windows titled "Velmora" (the mirror window shares the
# title but stays hidden).
viewable_window() {
  local id
  for id in $(xwininfo -root -tree 2> /dev/null | awk '/"Velmora"/ { print $1 }'); do
    if xwininfo -id "$id" 2> /dev/null | grep -q 'Map State: IsViewable'; then
      echo "$id"
      return
    fi
  done
}
# Its first frames follow its mapping, so the picture is taken once two grabs in a row are the same.
window=""
for _ in $(seq 300); do
  kill -0 "$app_pid" 2> /dev/null || { cat "$scratch/app.log"; echo "velmora-desktop ended early"; exit 1; }
  window=$(viewable_window)
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -z "$window" ]; then
  cat "$scratch/app.log"
  xwininfo -root -tree
  echo "the window never appeared"
  exit 1
fi

previous=""
for _ in $(seq 100); do
  sleep 0.2
  import -window "$window" "$scratch/grab.png"
  current=$(identify -format '%#' "$scratch/grab.png")
  [ "$current" = "$previous" ] && break
  previous=$current
done
mkdir -p "$(dirname "$picture")"
cp "$scratch/grab.png" "$picture"
xwininfo -id "$window" | grep -E 'Width|Height'
cat "$scratch/app.log"
colours=$(identify -format '%k' "$picture")
echo "picture: $picture ($colours colours)"
if [ "$colours" -lt 16 ]; then
  echo "the picture is nearly blank"
  exit 1
fi
if [ "$scheme" = dark ]; then
  mean=$(identify -format '%[fx:int(100*mean)]' "$picture")
  echo "mean brightness: $mean %"
  if [ "$mean" -ge 50 ]; then
    echo "the window did not take the desktop's dark scheme"
    exit 1
  fi
fi
