#!/usr/bin/env bash
# Runs the cross-built Windows test program under Wine, headless:
#   run-wine-tests.sh [--build-dir DIR] [--program EXE] [--reuse-prefix] [-- PROGRAM-ARGS...]
# DIR defaults to build/windows-x64, EXE to DIR/bin/kv_portable_tests.exe.
# The program runs from the folder it was built in, beside the DLLs it
# loads. Each run starts on a fresh 64-bit prefix, DIR/wineprefix, that is
# removed and made anew (with --reuse-prefix, a prefix that a run before
# left ready is used as it is: a second program of one test stage does not
# wait for Wine to start again); the prefix's wineserver is shut down on
# every path.
# The program's output is shown (and kept in DIR/<program>.log); its exit
# code is this command's exit code. A Wine that does not start is a failure.
#
# KV_WINE_TIMEOUT (seconds, default 900) bounds the program's run, so that a
# hung test fails the run instead of holding it. KV_WINE_XVFB=1 runs the whole
# session under xvfb-run, for programs that open windows.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$root/build/windows-x64"
program=""
reuse_prefix=0
while (($#)); do
  case $1 in
    --build-dir) build_dir=$(realpath -m "$2"); shift 2 ;;
    --program) program=$(realpath -m "$2"); shift 2 ;;
    --reuse-prefix) reuse_prefix=1; shift ;;
    --) shift; break ;;
    *) echo "usage: run-wine-tests.sh [--build-dir DIR] [--program EXE] [--reuse-prefix] [-- PROGRAM-ARGS...]" >&2; exit 2 ;;
  esac
done
program=${program:-$build_dir/bin/kv_portable_tests.exe}

fail() {
  printf 'run-wine-tests: FAILED: %s\n' "$*" >&2
  exit 1
}

[[ -f "$program" ]] || fail "not built: $program does not exist"

if [[ "${KV_WINE_XVFB:-}" == 1 ]]; then
  command -v xvfb-run >/dev/null 2>&1 || fail "KV_WINE_XVFB=1 needs xvfb-run (package xvfb)"
  KV_WINE_XVFB=inside exec xvfb-run -a "$0" --build-dir "$build_dir" --program "$program" -- "$@"
fi

# Debian installs the 64-bit loader as /usr/lib/wine/wine64; "wine" would
# look for the 32-bit one first and warn about it.
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then wine=$(command -v "$candidate"); break; fi
done
[[ -n "$wine" ]] || fail "Wine is not installed (packages wine, wine64)"
wineserver=$(command -v wineserver || true)
[[ -n "$wineserver" ]] || fail "wineserver is not installed (package wine)"

export WINEPREFIX="$build_dir/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Headless: no window reaches a desktop, except the virtual one of xvfb-run.
if [[ "${KV_WINE_XVFB:-}" != inside ]]; then unset DISPLAY WAYLAND_DISPLAY; fi

stop_wineserver() {
  "$wineserver" -k >/dev/null 2>&1 || true
}
trap stop_wineserver EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "Wine: $("$wine" --version 2>/dev/null || echo unknown) ($wine)"
stop_wineserver
if ((reuse_prefix)) && [[ -f "$WINEPREFIX/system.reg" ]]; then
  echo "Prefix: $WINEPREFIX (reused)"
else
  echo "Prefix: $WINEPREFIX (fresh)"
  rm -rf "$WINEPREFIX"
  mkdir -p "$build_dir"

  started=$SECONDS
  if ! timeout 300 "$wine" wineboot -i >"$build_dir/wineboot.log" 2>&1; then
    cat "$build_dir/wineboot.log" >&2
    fail "Wine did not start: wineboot -i failed (its output is above)"
  fi
  timeout 120 "$wineserver" -w || fail "Wine did not settle: wineserver -w did not return"
  [[ -f "$WINEPREFIX/system.reg" ]] || fail "Wine did not start: the prefix has no system.reg"
  echo "Prefix ready in $((SECONDS - started))s"
fi

name=$(basename "$program" .exe)
log="$build_dir/$name.log"
echo "Running: $program $*"
echo
set +e
(cd "$(dirname "$program")" && timeout "${KV_WINE_TIMEOUT:-900}" "$wine" "$program" "$@") 2>&1 \
  | sed -u 's/\r$//' | tee "$log"
status=${PIPESTATUS[0]}
set -e
echo
if ((status == 124)); then
  fail "$name did not end within ${KV_WINE_TIMEOUT:-900}s"
fi
echo "$name exited with code $status"
# A test program that crashes under Wine's debugger can still end with code
# 0: its run counts only when it printed its closing summary.
if ((status == 0)) && [[ $name == *_tests ]] && ! grep -Eq '^[0-9]+ passed, [0-9]+ failed' "$log"; then
  fail "$name ended without its summary line (it crashed or was cut short; its output is above)"
fi
exit "$status"
