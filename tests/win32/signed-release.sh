#!/usr/bin/env bash
# The signed release with a throwaway certificate made here: scripts/sign-windows
# signs, the signature verifies against the test CA (and not once a byte of the
# program has changed), scripts/reproducible-build attaches the detached
# signature to the unsigned program and gets the signed file byte for byte (and
# refuses another program), and a signed program runs (the smoke run).
#   signed-release.sh WORK PROGRAM SMOKE-PROGRAM DRIVER NOTICE
# WORK is emptied first. The environment is the Wine run's (WINEPREFIX...).
set -uo pipefail
work=$1 program=$2 smoke=$3 driver=$4 notice=$5
root=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
check() {  # check STATUS WHAT
  if [ "$1" = 0 ]; then echo "ok: $2"; else echo "FAILED: $2"; failures=$((failures + 1)); fi
}

rm -rf "$work"
mkdir -p "$work/ca" "$work/release" "$work/rebuilt"
cd "$work/ca" || exit 1
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=TimeSync test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=TimeSync test signer" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=codeSigning" >signer.ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext \
  -out signer.pem 2>/dev/null
printf 'throwaway' >password
openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -passout file:password -out signer.p12
[ -s signer.p12 ] || { echo "FAILED: openssl made no test certificate"; exit 1; }
cd "$work" || exit 1

# The release manager's step.
"$root/scripts/sign-windows" ca/signer.p12 --password-file ca/password --in "$program" \
  --out release/TimeSync.exe
[ -s release/TimeSync.exe ] && [ -s release/TimeSync.exe.sig ]
check $? "sign-windows writes the signed program and its detached signature"
cmp -s "$program" release/TimeSync.exe && same=0 || same=1
[ "$same" = 1 ]; check $? "the signed copy differs from the unsigned program, which is kept"

# A key without a password, signed with no terminal attached (a build robot).
openssl pkcs12 -export -inkey ca/signer.key -in ca/signer.pem -certfile ca/ca.pem -passout pass: \
  -out ca/nopassword.p12
"$root/scripts/sign-windows" ca/nopassword.p12 --in "$program" --out release/nopassword.exe </dev/null \
  >nopassword.log 2>&1 && [ -s release/nopassword.exe ]
check $? "sign-windows signs with a key that has no password, without a terminal"
osslsigncode verify -CAfile ca/ca.pem -in release/nopassword.exe >/dev/null 2>&1
check $? "that signature verifies too"

# A user's checks.
osslsigncode verify -CAfile ca/ca.pem -in release/TimeSync.exe >verify.log 2>&1
check $? "the signature verifies against the test CA"
grep -q "TimeSync test signer" verify.log; check $? "verify names the signer"
cp release/TimeSync.exe tampered.exe
# One byte of the code section's start (past the headers) changed.
printf '\x90' | dd of=tampered.exe bs=1 seek=4096 conv=notrunc status=none
cmp -s tampered.exe release/TimeSync.exe && changed=1 || changed=0
[ "$changed" = 0 ]; check $? "the tampered copy differs"
! osslsigncode verify -CAfile ca/ca.pem -in tampered.exe >/dev/null 2>&1
check $? "a changed program no longer verifies"

cp "$program" rebuilt/TimeSync.exe
"$root/scripts/reproducible-build" --signed release/TimeSync.exe --signature release/TimeSync.exe.sig \
  --ca ca/ca.pem --built rebuilt/TimeSync.exe 2>attach.log
check $? "the unsigned build with the published signature is the signed download, byte for byte"
! grep -q "did not verify" attach.log; check $? "the chain verified against the given CA while attaching"
"$root/scripts/reproducible-build" --signed release/TimeSync.exe --built rebuilt/TimeSync.exe 2>attach.log
check $? "the same with the signature taken from the download itself"
grep -q "did not verify against the system's certificates" attach.log
check $? "without the CA: compared, with a note that the chain did not verify"
cp "$smoke" rebuilt/Other.exe
! "$root/scripts/reproducible-build" --signed release/TimeSync.exe --signature release/TimeSync.exe.sig \
  --built rebuilt/Other.exe 2>/dev/null
check $? "another program with that signature is not the download"
! "$root/scripts/reproducible-build" --signed "$program" --built rebuilt/TimeSync.exe 2>/dev/null
check $? "an unsigned download is refused"

# A signed program starts and works under Wine: the smoke run on a signed copy
# of the smoke build.
"$root/scripts/sign-windows" ca/signer.p12 --password-file ca/password --in "$smoke" \
  --out smoke/TimeSync.exe >/dev/null
osslsigncode verify -CAfile ca/ca.pem -in smoke/TimeSync.exe >/dev/null 2>&1
check $? "the signed smoke build verifies"
"$root/scripts/wine-run" "$driver" "$work/smoke/TimeSync.exe" "$notice"
check $? "the signed program runs (smoke run)"

echo "$failures check(s) failed"
[ "$failures" = 0 ]
