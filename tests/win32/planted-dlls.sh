#!/usr/bin/env bash
# DLLs commonly planted beside programs, put beside the program and in its
# current folder, with Wine told to prefer native copies of all of them: none
# may be loaded, and the program still fetches, checks the service time against
# its Roughtime servers (TIMESYNC_ROUGHTIME, when the test gives peers) and works
# (the whole smoke run, its clock step included).
#   planted-dlls.sh WORK STUB PROBE PROGRAM DRIVER NOTICE
# WORK is emptied first. First a probe in the same folder, which restricts
# nothing, shows that the planted copies are found there.
#
# Known Wine limits: Wine's own user32 and comctl32 load version.dll and
# uxtheme.dll by the standard search order while the process starts, before the
# program's first line runs; on Windows both are taken from System32. Wine
# loads a shcore.dll beside the program too (in the clock step as well, under
# Wine's default settings), where Windows 8.1 and later take it from System32
# alone: there shcore is a known DLL. So the smoke run goes without those
# three, and a second run with them planted too reports their loads by name
# and fails only for any other load.
set -euo pipefail
work=$1 stub=$2 probe=$3 program=$4 driver=$5 notice=$6
wine_run=$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run
# bcrypt (the Roughtime nonce), mswsock (Winsock's provider) and netapi32
# (which libgcrypt's entropy gathering names) are loaded at run time, from
# System32 only, or not at all; ws2_32 is a known DLL and not planted.
names=(urlmon wininet version uxtheme dwmapi cryptbase iertutil comctl32 msimg32 bcrypt mswsock netapi32 shcore)
known_limits=(version uxtheme shcore)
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

# The program, started in the folder with the planted copies, the ones that
# Wine itself loads left out: the whole smoke run, and no planted code ran.
for known in "${known_limits[@]}"; do rm "$work/app/$known.dll" "$work/current/$known.dll"; done
status=0
"$wine_run" "$driver" "$work/app/TimeSync.exe" "$notice" "$work/current" || status=$?
ran=$(markers)
if [ -n "$ran" ]; then
  echo "FAILED: planted DLL code ran:" >&2
  echo "$ran" >&2
  exit 1
fi
planted=()
for name in "${names[@]}"; do [ -e "$work/app/$name.dll" ] && planted+=("$name"); done
echo "ok: no planted DLL ran (${planted[*]})"
[ "$status" = 0 ] || exit "$status"

# Once more with all of them planted. Wine binds version.dll, uxtheme.dll and
# shcore.dll to the planted copies beside the program, so that its own urlmon
# fails to fetch (the run's outcome is not judged); what is judged is that no
# other planted DLL ran.
for known in "${known_limits[@]}"; do
  cp "$stub" "$work/app/$known.dll"
  cp "$stub" "$work/current/$known.dll"
done
"$wine_run" "$driver" "$work/app/TimeSync.exe" "$notice" "$work/current" >"$work/all-planted.log" 2>&1 || true
unexpected=()
while IFS= read -r marker; do
  [ -n "$marker" ] || continue
  name=$(basename "$marker" .dll.ran)
  limit=no
  for known in "${known_limits[@]}"; do
    if [ "$marker" = "$work/app/$known.dll.ran" ]; then limit=yes; fi
  done
  if [ "$limit" = yes ]; then
    case $name in
      shcore) echo "known Wine limit: shcore.dll beside the program loaded (a known DLL on Windows 8.1 and later)" ;;
      *) echo "known Wine limit: $name.dll beside the program loaded by Wine's own user32/comctl32 at start-up" ;;
    esac
  else
    unexpected+=("$marker")
  fi
done <<<"$(markers)"
if [ ${#unexpected[@]} -gt 0 ]; then
  echo "FAILED: with all planted, planted DLL code ran:" >&2
  printf '%s\n' "${unexpected[@]}" >&2
  exit 1
fi
echo "ok: with all planted, no planted DLL ran but Wine's own known loads"
