#!/bin/sh
# Installs the build into a temporary prefix, asks pkg-config for the library's flags there, and
# builds and runs a C program with them (given the arguments after the fifth). Usage:
# check-installed-pkgconfig.sh CMAKE BUILD_DIR C_COMPILER C_SOURCE SANITIZERS [PROGRAM ARGUMENTS...]
set -eu
cmake=$1
build=$2
cc=$3
source=$4
sanitize=${5:-}
if [ $# -ge 5 ]; then shift 5; else shift $#; fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name velmora.pc | head -1)
[ -n "$pc" ] || { echo "velmora.pc not installed"; exit 1; }
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs velmora)
echo "pkg-config: $flags"
cflags=$(pkg-config --cflags velmora)
libs=$(pkg-config --libs velmora)
case "$flags" in *-lvelmora-capi*) ;; *) echo "no -lvelmora-capi"; exit 1 ;; esac
[ -f "$(pkg-config --variable=includedir velmora)/velmora.h" ] || { echo "velmora.h not installed"; exit 1; }
libdir=$(pkg-config --variable=libdir velmora)
[ -e "$libdir/libvelmora-capi.so" ] || { echo "libvelmora-capi.so not in $libdir"; exit 1; }

extra=""
[ -n "$sanitize" ] && extra="-fsanitize=$sanitize"
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror $extra $cflags -o "$prefix/check" "$source" $libs
LD_LIBRARY_PATH=$libdir "$prefix/check" "$@"
echo "installed library works through pkg-config"
