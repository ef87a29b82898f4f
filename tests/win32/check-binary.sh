#!/usr/bin/env bash
# Checks the shipped TimeSync.exe from its headers, as a user could:
# - the import table names only DLLs on Windows' known-DLL list (which the
#   loader takes from System32 alone) or API sets; any other DLL would be looked
#   for in the program's own folder before our first line runs; the ones loaded
#   at run time from System32 (urlmon, comctl32, bcrypt) are not in it;
# - ASLR (DYNAMIC_BASE, with a relocation table to make it real), 64-bit
#   high-entropy ASLR, NX (DEP);
# - the manifest asks for no elevation (asInvoker, once, uiAccess off): the
#   program runs as the user, only its clock step is started elevated;
# - stripped, with a debug link; the manifest's compatibility, DPI, long-path
#   and code-page settings.
#   check-binary.sh OBJDUMP WINDRES TimeSync.exe
set -uo pipefail
objdump=$1 windres=$2 exe=$3
failures=0
check() {  # check OK WHAT [DETAIL]
  if [ "$1" = 0 ]; then echo "ok: $2"; else echo "FAILED: $2${3:+ - $3}"; failures=$((failures + 1)); fi
}

headers=$("$objdump" -p "$exe") || { echo "FAILED: $objdump cannot read $exe"; exit 1; }

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows 10
# and 11 (x64), with ntdll, which every process has loaded before the program.
known="advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt
normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 wow64
wow64cpu wow64win ws2_32 ntdll"
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sed 's/\.dll$//' | sort -u)
[ -n "$imports" ]; check $? "the import table reads" "no DLL Name lines"
outside=()
for dll in $imports; do
  case "$dll" in api-ms-win-* | ext-ms-win-*) continue ;; esac
  grep -qw -- "$dll" <<<"$known" || outside+=("$dll")
done
[ ${#outside[@]} -eq 0 ]; check $? "imports only known DLLs at load time ($(echo $imports))" "outside the list: ${outside[*]}"

# What is loaded from System32 at run time is never imported: urlmon (the
# download), comctl32 (the window), bcrypt (the Roughtime nonce).
for dll in urlmon comctl32 bcrypt; do
  ! grep -qx -- "$dll" <<<"$imports"; check $? "$dll is not imported (loaded from System32 at run time)"
done

characteristics=$(sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p' <<<"$headers")
for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
  grep -qw "$flag" <<<"$characteristics"; check $? "$flag"
done
relocations=$(sed -n 's/^Entry 5 [0-9a-f]* \([0-9a-f]*\) Base Relocation Directory.*/\1/p' <<<"$headers")
[ -n "$relocations" ] && [ "$((16#$relocations))" -gt 0 ]; check $? "a relocation table, so ASLR can move it" \
  "size ${relocations:-none}"

resources=$("$windres" -i "$exe" -O rc 2>/dev/null)
levels=$(grep -o 'requestedExecutionLevel[^/]*/' <<<"$resources")
[ "$(grep -c . <<<"$levels")" = 1 ] && grep -q 'level=""asInvoker"" uiAccess=""false""' <<<"$levels"
check $? "the manifest runs the program as the user (asInvoker), uiAccess off" "${levels:-no requestedExecutionLevel}"
! grep -qi 'requireAdministrator\|highestAvailable' <<<"$resources"
check $? "the manifest asks for no administrator rights anywhere"

# Shipped stripped, the debug information in a file apart named by a debug link.
sections=$("$objdump" -h "$exe" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
! grep -q HAS_SYMS <<<"$("$objdump" -f "$exe")"; check $? "no symbol table"
! grep -q '^\.debug_' <<<"$sections"; check $? "no debug sections" "$(grep '^\.debug_' <<<"$sections" | tr '\n' ' ')"
grep -qx '\.gnu_debuglink' <<<"$sections"; check $? "a debug link to the debug file"

# The manifest: Windows 7, 8, 8.1 and 10/11 named as supported; per-monitor
# DPI (v2, with the older forms); long paths; the system code page kept.
for os in 35138b9a-5d96-4fbd-8e2d-a2440225f93a 4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 \
  1f676c76-80e1-4239-95bb-83d0f6d0da78 8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
  grep -qi "supportedOS Id=\"\"{$os}\"\"" <<<"$resources"; check $? "the manifest names supportedOS {$os}"
done
grep -q '<dpiAwareness[^>]*>PerMonitorV2' <<<"$resources"; check $? "dpiAwareness PerMonitorV2"
grep -q '<dpiAware [^>]*>true/pm<' <<<"$resources"; check $? "dpiAware true/pm for Windows before 10 1607"
grep -q '<longPathAware[^>]*>true<' <<<"$resources"; check $? "longPathAware"
! grep -q activeCodePage <<<"$resources"; check $? "no activeCodePage: the system code page"

exit $((failures > 0))
