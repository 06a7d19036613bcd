#!/usr/bin/env bash
# The Windows build's spooler host under Wine, run as a user runs it:
#   wine_demo.sh [BUILD-DIR]      (default build/windows-x64)
# kvspool.exe demo, from the folder it was delivered to beside the DLLs,
# must run all seven steps and end with exit code 0. Wine's spooler sends
# the driver no printer events, so the demo must say that it sent them
# itself; and the configuration calls of step 3 must reach the sample
# module (its paper names, its 220-byte DEVMODE) through the dispatcher.
# Then kvspool.exe doctor finds the printer whole against Wine's spooler,
# its module loaded in a child process.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir=$(realpath -m "${1:-$root/build/windows-x64}")
log="$build_dir/kvspool.log"

fail() {
  printf 'wine_demo: FAILED: %s\n' "$*" >&2
  exit 1
}

status=0
"$root/scripts/run-wine-tests.sh" --build-dir "$build_dir" --program "$build_dir/bin/kvspool.exe" --reuse-prefix \
  -- demo >/dev/null 2>&1 || status=$?
[[ -f "$log" ]] || fail "kvspool.exe did not run (no $log)"
((status == 0)) || { cat "$log" >&2; fail "kvspool.exe demo exited with code $status (its account is above)"; }

expect() {
  grep -qF -- "$1" "$log" || { cat "$log" >&2; fail "the account lacks: $1"; }
}
for step in 1 2 3 4 5 6 7; do expect "[$step/7]"; done
expect "this spooler sent the dispatcher no PRINTER_EVENT_INITIALIZE"
expect "DrvPrinterEvent PRINTER_EVENT_INITIALIZE: returned TRUE"
expect "DrvUpgradePrinter level 1: returned TRUE"
expect "DrvPrinterEvent PRINTER_EVENT_DELETE: returned TRUE"
expect "printer data \"DriverPackage\" = \"C:\\Program Files\\Kovrane\\Label Printer\""
expect "\"Label 4x6\", \"Label 4x4\", \"Label 2x1\""
expect "220 + 0 private = 220 bytes"
if grep -q "returned -1" "$log"; then
  cat "$log" >&2
  fail "a configuration call returned the dispatcher's failure value"
fi

status=0
"$root/scripts/run-wine-tests.sh" --build-dir "$build_dir" --program "$build_dir/bin/kvspool.exe" --reuse-prefix \
  -- doctor "Kovrane Label 1" >/dev/null 2>&1 || status=$?
((status == 0)) || { cat "$log" >&2; fail "kvspool.exe doctor exited with code $status (its account is above)"; }
expect "ok       module load          LoadLibraryW succeeded in a child process"
expect "ok       entry points         16 of 16 exported"
echo "wine_demo: kvspool.exe demo ran all seven steps under Wine, and doctor found the printer whole"
