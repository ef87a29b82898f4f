#!/usr/bin/env bash
# lintian on one package built by build_debs.sh: any error fails, and so does
# any hardening-* tag at any level (the binaries are built with Debian's
# hardening flags); warnings and notes are shown.
#   lintian.sh OUT-DIR PACKAGE
set -uo pipefail
out=$1 package=$2
debs=("$out/${package}_"*_*.deb)
[ -f "${debs[0]}" ] || { echo "no $package package in $out"; exit 1; }
report=$(lintian --fail-on error --display-info "${debs[0]}" 2>&1)
status=$?
grep -v 'running with root privileges is not recommended' <<<"$report"
[ "$status" = 0 ] || exit "$status"
if grep -E '^[A-Z]: [^ ]+: hardening-' <<<"$report" >/dev/null; then
  echo "FAIL: lintian reports hardening tags for $package"
  exit 1
fi
exit 0
