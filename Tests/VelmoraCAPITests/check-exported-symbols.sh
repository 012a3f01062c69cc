#!/bin/sh
# Fails when the shared library exports any symbol other than the functions velmora.h declares and
# vc_* (C++ symbols of the static modules, of inlined templates, of static archives included), or
# when a declared function is missing. Usage: check-exported-symbols.sh LIBRARY HEADER
set -eu
library=$1
header=$2
exported=$(mktemp)
declared=$(mktemp)
trap 'rm -f "$exported" "$declared"' EXIT

nm -D --defined-only "$library" | awk '{print $NF}' | sed 's/@.*//' | sort -u >"$exported"
# Every name followed by "(" on a line that starts a declaration in the header.
grep -h '^VELMORA_API' "$header" | grep -o 'velmora_[a-z_0-9]*(' | tr -d '(' | sort -u >"$declared"

status=0
if [ ! -s "$exported" ]; then
  echo "no symbol exported by $library"
  exit 1
fi
unexpected=$(grep -v '^vc_' "$exported" | comm -23 - "$declared")
if [ -n "$unexpected" ]; then
  echo "exported but not declared in velmora.h:"
  echo "$unexpected" | head -50
  status=1
fi
missing=$(comm -13 "$exported" "$declared")
if [ -n "$missing" ]; then
  echo "declared in velmora.h but not exported:"
  echo "$missing"
  status=1
fi
[ "$status" -eq 0 ] && echo "$(wc -l <"$exported") symbols, all declared"
exit $status
