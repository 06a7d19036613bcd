#!/usr/bin/env bash
# Checks a built Windows module the way a print server will meet it:
#   check-dll.sh FILE [EXPORTS.def]
# - FILE is a 64-bit PE (PE32+, x86-64); a ".dll" is marked as a DLL;
# - it imports Windows system DLLs only (no MinGW runtime DLLs: the build
#   links the C++ runtime, libgcc and winpthreads statically);
# - with a .def file: its export table holds exactly the names the .def
#   lists, no more and no fewer.
# Prints what it found; exits non-zero with the reason on the first mismatch.
set -euo pipefail

OBJDUMP="${OBJDUMP:-x86_64-w64-mingw32-objdump}"

# Windows system DLLs a module of ours may import (lower case).
ALLOWED_IMPORTS=(
  kernel32.dll msvcrt.dll ucrtbase.dll ntdll.dll
  advapi32.dll winspool.drv shell32.dll shlwapi.dll setupapi.dll
  ole32.dll oleaut32.dll user32.dll gdi32.dll comctl32.dll comdlg32.dll
  rpcrt4.dll version.dll bcrypt.dll crypt32.dll ws2_32.dll
)
# MinGW runtime DLLs that exist only on a build machine, never on a server.
MINGW_RUNTIME_IMPORTS=(libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)

fail() {
  printf 'check-dll: %s: FAILED: %s\n' "$name" "$*" >&2
  exit 1
}

usage() {
  echo "usage: check-dll.sh FILE [EXPORTS.def]" >&2
  exit 2
}

[[ $# -ge 1 && $# -le 2 ]] || usage
file=$1
def=${2:-}
name=$(basename "$file")

[[ -f "$file" ]] || fail "not built: $file does not exist"
command -v "$OBJDUMP" >/dev/null 2>&1 || fail "$OBJDUMP not found (package binutils-mingw-w64-x86-64)"
headers=$("$OBJDUMP" -p "$file" 2>&1) || fail "$OBJDUMP cannot read it: $headers"

# Format: PE32+ for x86-64, and a DLL when named as one.
grep -q 'file format pei-x86-64' <<<"$headers" || fail "not a PE file for x86-64"
grep -Eq '^Magic[[:space:]]+020b' <<<"$headers" || fail "not PE32+ (optional header magic is not 020b)"
kind=program
if grep -Eq '^[[:space:]]+DLL$' <<<"$headers"; then kind=DLL; fi
if [[ "${name,,}" == *.dll && $kind != DLL ]]; then
  fail "the file header does not mark it as a DLL"
fi
echo "$name: PE32+ $kind, x86-64"

# Imports: every imported DLL is a Windows system DLL.
mapfile -t imports < <(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$headers" | tr -d '\r')
echo "$name: imports ${imports[*]:-(none)}"
for dll in "${imports[@]}"; do
  lower=${dll,,}
  for runtime in "${MINGW_RUNTIME_IMPORTS[@]}"; do
    [[ $lower == "$runtime" ]] && fail "imports the MinGW runtime DLL $dll (link it statically: -static)"
  done
  [[ $lower == api-ms-win-*.dll ]] && continue
  allowed=0
  for system in "${ALLOWED_IMPORTS[@]}"; do
    [[ $lower == "$system" ]] && allowed=1 && break
  done
  ((allowed)) || fail "imports $dll, which is not a Windows system DLL"
done

[[ -n "$def" ]] || exit 0

# Exports: exactly the .def's list. In the .def, names follow the EXPORTS
# line, one per line, perhaps as "Name=Internal", with "@ordinal", PRIVATE or
# DATA after them; ";" starts a comment.
[[ -f "$def" ]] || fail "the export list $def does not exist"
mapfile -t expected < <(
  tr -d '\r' <"$def" | sed 's/;.*//' | awk '
    /^[[:space:]]*$/ { next }
    toupper($1) == "EXPORTS" { in_exports = 1; if (NF > 1) { $1 = ""; print } ; next }
    /^[[:space:]]*[A-Za-z]+([[:space:]]|$)/ && toupper($1) ~ /^(LIBRARY|NAME|DESCRIPTION|STACKSIZE|HEAPSIZE|SECTIONS|VERSION|IMPORTS)$/ { in_exports = 0; next }
    in_exports { print }
  ' | awk '{ sub(/=.*/, "", $1); print $1 }' | sort -u
)
((${#expected[@]} > 0)) || fail "$def lists no exports"

# objdump lists the named exports under "[Ordinal/Name Pointer] Table" as
# "[   n] Name" lines, up to the next blank line.
mapfile -t found < <(
  awk '/^\[Ordinal\/Name Pointer\] Table/ { in_table = 1; next }
       in_table && /^[[:space:]]*$/ { exit }
       in_table { sub(/^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]*/, ""); print $1 }' <<<"$headers" | sort -u
)
echo "$name: exports ${found[*]:-(none)}"
((${#found[@]} > 0)) || fail "exports nothing; $(basename "$def") lists ${expected[*]}"

missing=$(comm -23 <(printf '%s\n' "${expected[@]}") <(printf '%s\n' "${found[@]}") | tr '\n' ' ')
extra=$(comm -13 <(printf '%s\n' "${expected[@]}") <(printf '%s\n' "${found[@]}") | tr '\n' ' ')
[[ -z "$missing" ]] || fail "exports missing that $(basename "$def") lists: $missing"
[[ -z "$extra" ]] || fail "exports that $(basename "$def") does not list: $extra"
echo "$name: exports match $(basename "$def") (${#expected[@]} names)"
