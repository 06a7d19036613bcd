#!/usr/bin/env bash
# Builds the fuzz preset (clang with libFuzzer, address and undefined-
# behaviour sanitizers) and runs each fuzz target for a bounded time on a
# copy of its seed corpus and of its kept regressions, so that a run never
# writes into the repository. Prints the executions of each target and
# exits non-zero when any target found a crash; the crashing inputs are
# kept under build/fuzz/findings/<target>/.
#
#   scripts/fuzz.sh [--seconds N] [--timeout N] [TARGET...]
#
# Targets: profile command_line reg_import cabinet trim paths module (default: all).
# --seconds: time per target (default $KV_FUZZ_SECONDS or 45); --timeout:
# the longest one input may run (default 10 s). Up to KV_JOBS targets run at
# once, each on one core for its whole time, so a target's share of fuzzing
# does not depend on how many cores the machine has.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$KV_ROOT"

ALL_TARGETS=(profile command_line reg_import cabinet trim paths module)
KV_FUZZ_PACKAGES=(clang clang-14 libclang-rt-14-dev)
FUZZ_BUILD="$KV_ROOT/build/fuzz"

usage() {
  echo "usage: scripts/fuzz.sh [--seconds N] [--timeout N] [TARGET...]   targets: ${ALL_TARGETS[*]}" >&2
  exit 2
}

seconds=${KV_FUZZ_SECONDS:-45}
timeout=10
targets=()
while (($#)); do
  case $1 in
    --seconds) (($# >= 2)) || usage; seconds=$2; shift 2 ;;
    --timeout) (($# >= 2)) || usage; timeout=$2; shift 2 ;;
    -h | --help) usage ;;
    *)
      case " ${ALL_TARGETS[*]} " in
        *" $1 "*) targets+=("$1") ;;
        *) usage ;;
      esac
      shift
      ;;
  esac
done
[[ $seconds =~ ^[1-9][0-9]*$ && $timeout =~ ^[1-9][0-9]*$ ]] || usage
((${#targets[@]})) || targets=("${ALL_TARGETS[@]}")

kv_ensure_packages "${KV_LINUX_PACKAGES[@]}" "${KV_FUZZ_PACKAGES[@]}"
kv_configure_and_build fuzz

work=$(mktemp -d "${TMPDIR:-/tmp}/kvfuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs one target; its machines (KV_MACHINE) and libFuzzer's own files go
# below the target's work folder. It leaves its line of the summary in
# "$folder/result", and "$folder/failed" when it found something.
run_target() {
  local target=$1 folder="$work/$1" status=0
  mkdir -p "$folder/corpus" "$folder/artifacts"
  cp -R "fuzz/corpus/$target/." "$folder/corpus/"
  if [[ -d "fuzz/regressions/$target" ]]; then cp -R "fuzz/regressions/$target/." "$folder/corpus/"; fi
  (cd "$folder" && TMPDIR="$folder" "$FUZZ_BUILD/bin/fuzz_$target" -max_total_time="$seconds" \
    -timeout="$timeout" -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$folder/artifacts/" \
    "$folder/corpus") >"$folder/log" 2>&1 || status=$?
  local executions
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$folder/log" | tail -n 1)
  [[ -n "$executions" ]] || executions=$(grep -Eo '^#[0-9]+' "$folder/log" | tail -n 1 | tr -d '#' || true)
  local found
  found=$(find "$folder/artifacts" -type f | wc -l)
  if ((status != 0 || found != 0)); then
    {
      kv_heading "fuzz_$target: FAILED (exit code $status)"
      grep -E -A 30 'kvfuzz: rule broken|ERROR: (libFuzzer|AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer)|runtime error:' \
        "$folder/log" | head -n 60 || tail -n 40 "$folder/log"
    } >"$folder/report"
    mkdir -p "$FUZZ_BUILD/findings/$target"
    cp "$folder/artifacts/"* "$FUZZ_BUILD/findings/$target/" 2>/dev/null || true
    cp "$folder/log" "$FUZZ_BUILD/findings/$target/fuzz_$target.log"
    printf '  %-14s FAILED  %12s executions in %ss; inputs kept in %s\n' "$target" "${executions:-?}" \
      "$seconds" "build/fuzz/findings/$target" >"$folder/result"
    touch "$folder/failed"
    return 0
  fi
  printf '  %-14s passed  %12s executions in %ss\n' "$target" "${executions:-?}" "$seconds" >"$folder/result"
}

kv_heading "Fuzzing ${#targets[@]} targets, ${seconds}s each, up to $KV_JOBS at once"
for target in "${targets[@]}"; do
  run_target "$target" &
  while (($(jobs -rp | wc -l) >= KV_JOBS)); do wait -n || true; done
done
wait

results=()
failed=()
for target in "${targets[@]}"; do
  [[ -f "$work/$target/report" ]] && cat "$work/$target/report"
  results+=("$(cat "$work/$target/result" 2>/dev/null || printf '  %-14s FAILED  (no result)' "$target")")
  [[ -f "$work/$target/failed" || ! -f "$work/$target/result" ]] && failed+=("$target")
done

kv_heading "Fuzzing summary"
for line in "${results[@]}"; do echo "$line"; done
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "No target found a crash."
