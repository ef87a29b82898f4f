#!/usr/bin/env bash
# Builds the Debian packages of a build tree with CPack into a folder of their own.
#   build_debs.sh BUILD-DIR OUT-DIR
set -euo pipefail
build=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
for package in timesync timesync-server; do
  ls "$out/${package}_"*_*.deb >/dev/null 2>&1 || { echo "no $package package in $out"; cat "$out/cpack.log"; exit 1; }
done
ls -l "$out"/*.deb
