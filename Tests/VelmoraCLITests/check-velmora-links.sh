#!/usr/bin/env bash
# The command-line client must not load FFmpeg, FUSE or PipeWire: checks the libraries the dynamic
# linker resolves for the program. The Secret Service library must be among them, so that an empty or
# failed listing cannot pass.
set -euo pipefail
program=$1
listing=$(ldd "$program")
echo "$listing"
if ! grep -q 'libsecret-1' <<< "$listing"; then
  echo "ldd did not list libsecret-1: the listing cannot be trusted" >&2
  exit 1
fi
forbidden=$(grep -E 'lib(avcodec|avutil|avformat|swresample|swscale|fuse3?|pipewire-0\.3|spa)[.-]' <<< "$listing" || true)
if [ -n "$forbidden" ]; then
  echo "velmora links libraries it must not:" >&2
  echo "$forbidden" >&2
  exit 1
fi
echo "velmora links no FFmpeg, FUSE or PipeWire library"
