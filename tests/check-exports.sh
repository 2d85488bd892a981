#!/usr/bin/env bash
# Every module must export exactly the four entry points, unmangled.
set -u
expected=$'Korva_FreePlugin\nKorva_GetPluginInfo\nKorva_InitPlugin\nKorva_PluginProc'
status=0
for lib in "$@"; do
  got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVviu]$/ {print $3}' | sed 's/@.*//' | sort -u)
  if [ "$got" != "$expected" ]; then
    echo "FAIL $lib exports:"; echo "$got" | sed 's/^/    /'
    status=1
  else
    echo "ok   $lib"
  fi
done
exit $status
