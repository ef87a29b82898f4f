#!/usr/bin/env bash
# lintian on one package built by build_debs.sh: any error fails (warnings are shown).
#   lintian.sh OUT-DIR PACKAGE
set -uo pipefail
out=$1 package=$2
debs=("$out/${package}_"*_*.deb)
[ -f "${debs[0]}" ] || { echo "no $package package in $out"; exit 1; }
lintian --fail-on error "${debs[0]}" 2>&1 | grep -v 'running with root privileges is not recommended'
exit "${PIPESTATUS[0]}"
