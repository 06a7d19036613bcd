#!/usr/bin/env bash
# Builds and runs every test of both targets, in stages:
#   style        the lines changed since the house style was set follow
#                .clang-format (scripts/format.sh --check)
#   linux        the linux preset's suites (ctest)
#   linux-asan   the same suites with the address and undefined-behaviour sanitizers
#   linux-tsan   the same suites with the thread sanitizer
#   fuzz         each libFuzzer target for a bounded time on a copy of its
#                seed corpus (scripts/fuzz.sh; KV_FUZZ_SECONDS per target, 45)
#   windows-x64  the MinGW-w64 cross build of the DLLs and the Windows test program
#   check-dll    the built DLLs' format, imports and exports
#   wine         the Windows test program under Wine, then kvspool.exe's demo
#   bench        the bench preset's benchmark programs, each run once briefly
#                so that they keep building and running (figures not checked)
# With stage names as arguments only those run (set-up always does), e.g.
#   scripts/test.sh linux windows-x64 check-dll wine
# Installs the Debian packages it needs when they are missing (as root, or
# through sudo). Stops at the first failing stage with a non-zero exit code
# and prints one summary at the end either way.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$KV_ROOT"

ALL_STAGES=(style linux linux-asan linux-tsan fuzz windows-x64 check-dll wine bench)
WINDOWS_BUILD="$KV_ROOT/build/windows-x64"

usage() {
  echo "usage: scripts/test.sh [STAGE...]   stages: ${ALL_STAGES[*]}" >&2
  exit 2
}

stages=()
for arg in "$@"; do
  case " ${ALL_STAGES[*]} " in
    *" $arg "*) stages+=("$arg") ;;
    *) usage ;;
  esac
done
((${#stages[@]})) || stages=("${ALL_STAGES[@]}")

wants_windows() {
  local s
  for s in "${stages[@]}"; do [[ $s == windows-x64 || $s == check-dll || $s == wine ]] && return 0; done
  return 1
}

# ---- the stages ---------------------------------------------------------

stage_setup() {
  local packages=("${KV_LINUX_PACKAGES[@]}")
  if wants_windows; then packages+=("${KV_WINDOWS_PACKAGES[@]}"); fi
  kv_ensure_packages "${packages[@]}"
}

# Test programs that are run once more whole, in one process each, twice
# over in a shuffled order, so that no test leans on what another left behind
# in the process or on the machine.
KV_WHOLE_RUN_PROGRAMS=(kv_logging_tests kv_portable_tests kv_environment_tests kv_host_tests
                       kv_fuzz_regression_tests kv_spooler_tests kv_platform_tests kv_stress_tests
                       kv_reliability_tests)
# They look for what one test leaves to the next, which the ctest run cannot
# show, not for more of what it has shown: the stress run makes fewer calls
# per thread there (two full rounds would add about 20 s on 2 cores).
KV_WHOLE_RUN_STRESS_CALLS="${KV_WHOLE_RUN_STRESS_CALLS:-1500}"

kv_whole_runs() {
  local build="$KV_ROOT/build/$1" program failed=0
  for program in "${KV_WHOLE_RUN_PROGRAMS[@]}"; do
    [[ -x "$build/bin/$program" ]] || continue
    rm -f "$build/$program.whole.status"
    ( KV_STRESS_CALLS="$KV_WHOLE_RUN_STRESS_CALLS" "$build/bin/$program" --gtest_repeat=2 --gtest_shuffle \
        >"$build/$program.whole.log" 2>&1
      echo $? >"$build/$program.whole.status" ) &
    # At most KV_JOBS programs at once; each keeps its status in a file.
    while (($(jobs -rp | wc -l) >= KV_JOBS)); do wait -n || true; done
  done
  wait
  for program in "${KV_WHOLE_RUN_PROGRAMS[@]}"; do
    [[ -x "$build/bin/$program" ]] || continue
    if [[ "$(cat "$build/$program.whole.status" 2>/dev/null)" != 0 ]]; then
      echo "whole run of $program FAILED (its output: build/$1/$program.whole.log)" >&2
      tail -n 40 "$build/$program.whole.log" >&2
      failed=1
    else
      echo "whole run of $program: $(tail -n 1 "$build/$program.whole.log")"
    fi
  done
  return "$failed"
}

stage_linux() {
  kv_configure_and_build linux
  kv_ctest linux
  kv_heading "Each test program whole, repeated and shuffled"
  kv_whole_runs linux
}

# The stress run makes 32 x 10,000 calls in the linux stage; under the
# sanitizers, which slow every call by one to two orders of magnitude, it makes
# fewer calls per thread so that the stage stays within CI's time (a full
# sanitizer run is recorded in docs/reliability.md).
KV_SANITIZER_STRESS_CALLS="${KV_SANITIZER_STRESS_CALLS:-1500}"

stage_linux_asan() {
  kv_configure_and_build linux-asan
  export KV_STRESS_CALLS="$KV_SANITIZER_STRESS_CALLS"
  kv_ctest linux-asan
}

stage_linux_tsan() {
  kv_configure_and_build linux-tsan
  # The thread sanitizer needs the low-entropy address layout it was built
  # for; with a kernel that randomises more bits, run without randomisation
  # where the kernel lets us.
  local norandom=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
  export KV_STRESS_CALLS="$KV_SANITIZER_STRESS_CALLS"
  KV_CTEST_WRAP=("${norandom[@]}")
  # The host's tests run kvspool commands, each a process of one thread but
  # for the progress line's painter; they are three quarters of this stage's
  # time on 2 cores, so the thread sanitizer runs those that draw progress
  # and leaves the rest to the linux and linux-asan stages.
  kv_ctest linux-tsan -LE '^host$'
  KV_CTEST_KEEP_FLAKY=1 kv_ctest linux-tsan -L '^host$' -R "$KV_TSAN_HOST_TESTS"
}

# The host's tests that start the progress line's painter thread.
KV_TSAN_HOST_TESTS='Progress'


stage_style() {
  scripts/format.sh --check
}

stage_fuzz() {
  scripts/fuzz.sh --seconds "${KV_FUZZ_SECONDS:-45}"
}

stage_windows_x64() {
  kv_configure_and_build windows-x64
}

stage_check_dll() {
  local bin="$WINDOWS_BUILD/bin" file
  scripts/check-dll.sh "$bin/Kovrane_V3_Dispatch.dll" dll/Kovrane_V3_Dispatch.def
  scripts/check-dll.sh "$bin/Kovrane_V3_Config.dll"
  check_message_file "$bin/Kovrane_EventMessages.dll"
  # Everything else the cross build made imports Windows DLLs only, too.
  shopt -s nullglob nocaseglob
  for file in "$bin"/*.dll "$bin"/*.exe; do
    case $(basename "$file") in
      Kovrane_V3_Dispatch.dll | Kovrane_V3_Config.dll | Kovrane_EventMessages.dll) ;;
      *) scripts/check-dll.sh "$file" ;;
    esac
  done
}

# The event message file: a PE32+ DLL that holds a message table and
# nothing to run, so it imports nothing (KERNEL32 at most).
check_message_file() {
  local file=$1 name headers imports
  name=$(basename "$file")
  scripts/check-dll.sh "$file"
  headers=$("${OBJDUMP:-x86_64-w64-mingw32-objdump}" -p "$file")
  if ! grep -Eq '^[0-9a-f]+   Entry: ID: 0x00000b,' <<<"$headers"; then
    echo "check-dll: $name: FAILED: no message table (resource type 11) in its resource section" >&2
    return 1
  fi
  imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$headers" | tr -d '\r' | grep -vix 'kernel32.dll' || true)
  if [[ -n "$imports" ]]; then
    echo "check-dll: $name: FAILED: a resource-only DLL imports $(tr '\n' ' ' <<<"$imports")" >&2
    return 1
  fi
  echo "$name: resource-only, with a message table"
}

# The portable suite runs whole under Wine, twice over in a shuffled order;
# then the real DLL's own program (the fault sweep through the import
# interposer, the stress run and several processes) once, on a fresh prefix.
stage_wine() {
  scripts/run-wine-tests.sh --build-dir "$WINDOWS_BUILD" -- --gtest_repeat=2 --gtest_shuffle
  scripts/run-wine-tests.sh --build-dir "$WINDOWS_BUILD" --program "$WINDOWS_BUILD/bin/kv_windows_tests.exe"
  # The Windows build's kvspool.exe, beside the DLLs, runs its demo to the end.
  tests/host/wine_demo.sh "$WINDOWS_BUILD"
}

# Every benchmark program of the bench preset, each benchmark for a moment
# only (Google Benchmark 1.7 takes the minimum time in seconds, without a
# unit) after one round of its warm-up: this proves that they build and run,
# not what they measure (scripts/bench.sh measures).
stage_bench() {
  kv_configure_and_build bench
  local program ran=0
  for program in "$KV_ROOT"/build/bench/bin/kv_*_bench; do
    [[ -x "$program" ]] || continue
    echo "--- $(basename "$program")"
    # A benchmark that could not set itself up reports an error and goes
    # on; that is a benchmark that rotted, so it fails the stage.
    KV_BENCH_WARMUP_SECONDS=0 "$program" --benchmark_min_time=0.01 2>&1 | tee "$KV_ROOT/build/bench/$(basename "$program").log"
    if grep -q 'ERROR OCCURRED' "$KV_ROOT/build/bench/$(basename "$program").log"; then
      echo "bench: $(basename "$program") reported an error" >&2
      return 1
    fi
    ran=$((ran + 1))
  done
  ((ran > 0)) || { echo "bench: no benchmark programs were built" >&2; return 1; }
  # The one-sitting command of docs/performance.md, once briefly: every row
  # it prints still names a benchmark that runs.
  scripts/bench.sh --quick --no-build
}

# ---- running them -------------------------------------------------------

results=()
failed=""

print_summary() {
  local line
  kv_heading "Summary"
  for line in "${results[@]}"; do echo "$line"; done
  local log count program
  for program in kv_portable_tests kv_windows_tests; do
    log="$WINDOWS_BUILD/$program.log"
    if [[ " ${stages[*]} " == *" wine "* && -f "$log" ]]; then
      count=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1 || true)
      [[ -z "$count" ]] || echo "Windows tests under Wine ($program): $count"
    fi
  done
  local preset flaky
  for preset in linux linux-asan linux-tsan; do
    [[ " ${stages[*]} " == *" $preset "* && -f "$KV_ROOT/build/$preset/flaky-tests.txt" ]] || continue
    flaky=$(awk 'NR > 1 && !/^  / { exit } NR > 1 { printf "%s ", $1 }' "$KV_ROOT/build/$preset/flaky-tests.txt")
    echo "Flaky in $preset (failed once, passed alone): $flaky"
  done
  if [[ -n "$failed" ]]; then
    echo "FAILED at stage: $failed"
  else
    echo "All stages passed."
  fi
}

# Runs one stage in a subshell with errexit in force, so that its first
# failing command ends the stage.
run_stage() {
  local name=$1 fn=$2 started=$SECONDS status
  kv_heading "Stage: $name"
  set +e
  (set -e; "$fn")
  status=$?
  set -e
  local took
  took=$(kv_duration $((SECONDS - started)))
  if ((status == 0)); then
    results+=("$(printf '  %-12s passed  %s' "$name" "$took")")
    return 0
  fi
  results+=("$(printf '  %-12s FAILED  %s (exit code %d)' "$name" "$took" "$status")")
  failed=$name
  print_summary
  exit 1
}

total_started=$SECONDS
run_stage setup stage_setup
for stage in "${stages[@]}"; do
  run_stage "$stage" "stage_${stage//-/_}"
done
results+=("$(printf '  %-12s         %s' total "$(kv_duration $((SECONDS - total_started)))")")
print_summary
