#!/usr/bin/env bash
# DLLs commonly planted beside programs, put beside the program and in its
# current folder, with Wine told to prefer native copies of all of them: none
# may be loaded, and the program still fetches and works (the whole smoke run).
#   planted-dlls.sh WORK STUB PROBE PROGRAM DRIVER NOTICE
# WORK is emptied first. First a probe in the same folder, which restricts
# nothing, shows that the planted copies are found there.
#
# Known Wine limits: Wine's own user32 and comctl32 load version.dll and
# uxtheme.dll by the standard search order while the process starts, before the
# program's first line runs; on Windows both are taken from System32. Those two
# loads are reported by name and do not fail the test; any other load does.
set -euo pipefail
work=$1 stub=$2 probe=$3 program=$4 driver=$5 notice=$6
wine_run=$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run
names=(urlmon wininet version uxtheme dwmapi cryptbase iertutil comctl32 msimg32)
known_limits=(version uxtheme)
export WINEDLLOVERRIDES="$(IFS=,; echo "${names[*]}")=n,b;mscoree=d;mshtml=d"

rm -rf "$work"
mkdir -p "$work/app" "$work/current"
cp "$program" "$work/app/TimeSync.exe"
cp "$probe" "$work/app/load_probe.exe"
for name in "${names[@]}"; do
  cp "$stub" "$work/app/$name.dll"
  cp "$stub" "$work/current/$name.dll"
done
markers() { find "$work" -name '*.ran' | sort; }

# The control: the probe finds and runs the planted copies.
for name in "${names[@]}"; do
  (cd "$work/current" && "$wine_run" "$work/app/load_probe.exe" "$name.dll") || true
  if [ ! -e "$work/app/$name.dll.ran" ]; then
    echo "FAILED: the planted $name.dll did not load in the probe; the run would show nothing" >&2
    exit 1
  fi
done
echo "ok: the probe loaded every planted DLL (${names[*]})"
find "$work" -name '*.ran' -delete

# The program, started in the folder with the planted copies.
status=0
"$wine_run" "$driver" "$work/app/TimeSync.exe" "$notice" "$work/current" || status=$?
unexpected=()
while IFS= read -r marker; do
  [ -n "$marker" ] || continue
  name=$(basename "$marker" .dll.ran)
  limit=no
  for known in "${known_limits[@]}"; do
    if [ "$marker" = "$work/app/$known.dll.ran" ]; then limit=yes; fi
  done
  if [ "$limit" = yes ]; then
    echo "known Wine limit: $name.dll beside the program loaded by Wine's own start-up (user32/comctl32)"
  else
    unexpected+=("$marker")
  fi
done <<<"$(markers)"
if [ ${#unexpected[@]} -gt 0 ]; then
  echo "FAILED: planted DLL code ran:" >&2
  printf '%s\n' "${unexpected[@]}" >&2
  exit 1
fi
echo "ok: no other planted DLL ran"
exit "$status"
