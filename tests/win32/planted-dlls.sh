#!/usr/bin/env bash
# Planted urlmon.dll and wininet.dll beside the program and in its current
# folder, with Wine told to prefer native copies of both: none of them may be
# loaded, and the program still fetches and works (the whole smoke run).
#   planted-dlls.sh WORK STUB PROBE PROGRAM DRIVER NOTICE
# WORK is emptied first. First a probe in the same folder, which restricts
# nothing, shows that the planted copies are found there.
set -euo pipefail
work=$1 stub=$2 probe=$3 program=$4 driver=$5 notice=$6
wine_run=$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run
export WINEDLLOVERRIDES="urlmon,wininet=n,b;mscoree=d;mshtml=d"

rm -rf "$work"
mkdir -p "$work/app" "$work/current"
cp "$program" "$work/app/TimeSync.exe"
cp "$probe" "$work/app/load_probe.exe"
for name in urlmon wininet; do
  cp "$stub" "$work/app/$name.dll"
  cp "$stub" "$work/current/$name.dll"
done
markers() { find "$work" -name '*.ran' | sort; }

# The control: the probe finds and runs the planted copies.
for name in urlmon wininet; do
  (cd "$work/current" && "$wine_run" "$work/app/load_probe.exe" "$name.dll") || true
  if [ ! -e "$work/app/$name.dll.ran" ]; then
    echo "FAILED: the planted $name.dll did not load in the probe; the run would show nothing" >&2
    exit 1
  fi
done
echo "ok: the probe loaded the planted urlmon.dll and wininet.dll"
find "$work" -name '*.ran' -delete

# The program, started in the folder with the planted copies.
status=0
"$wine_run" "$driver" "$work/app/TimeSync.exe" "$notice" "$work/current" || status=$?
ran=$(markers)
if [ -n "$ran" ]; then
  echo "FAILED: planted DLL code ran:" >&2
  echo "$ran" >&2
  exit 1
fi
echo "ok: no planted DLL ran"
exit "$status"
