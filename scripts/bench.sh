#!/usr/bin/env bash
# Measures every row of docs/performance.md at one sitting: builds the bench
# preset, runs each benchmark program once with the rows it needs, and prints
# every ratio against its goal, with the machine and its load.
#
#   scripts/bench.sh [--repetitions N] [--cpus LIST] [--quick] [--no-build]
#
#   --repetitions N  repetitions of every row (default 5); figures are medians
#   --cpus LIST      run the programs on these CPUs only (taskset -c LIST)
#   --quick          one short repetition of every row: checks that the rows
#                    below still name benchmarks that run (the figures mean
#                    nothing); the bench stage of scripts/test.sh uses it
#   --no-build       use the programs already built in build/bench
#
# The results land in build/bench/results/: each program's output (JSON) and
# log, and summary.md, the table printed at the end. Exits non-zero when a
# program fails, reports an error or lacks a benchmark that a row names; a
# goal not met is reported, not an error (figures of a shared machine move).
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$KV_ROOT"

# ---- the rows -------------------------------------------------------------
# One line per row: program | row | numerator | denominator | measure | goal
#   program      a program of build/bench/bin
#   numerator,
#   denominator  benchmark names as the program prints them; the denominator
#                "-" makes a row that shows a figure and has no goal
#   measure      time (real time per iteration; manual time where the row
#                times by hand) or rate (items per second)
#   goal         "<= X" or ">= X" for the ratio numerator / denominator;
#                "scaling T G" for a rate at T threads against one thread:
#                >= G where T cores are free; with fewer free cores (see
#                free_cores_now) G / T per free core, at least 0.8 per free
#                core and at most G; "-" for none
# Another engineer's row is one more line here; a program's filter is made
# from the names its rows use.
ROWS=$(
  cat <<'EOF'
kv_logging_bench | Disabled record against spdlog's disabled check | BM_DisabledRecordDispatcherLogger | BM_DisabledRecordSpdlog | time | <= 1.0
kv_logging_bench | Tick read (GetTickCount64) | BM_TickCountRead | - | time | -
kv_logging_bench | Enabled record, one capturing sink | BM_EnabledRecordCapturingSink | - | time | -
kv_logging_bench | Enabled record, event-log sink | BM_EnabledRecordEventLogSink | - | time | -
kv_file_sink_bench | File sink record, 10,000 against 100 records of history | BM_FileSinkRecord/10000 | BM_FileSinkRecord/100 | time | <= 1.5
kv_file_sink_bench | File sink record against its bare calls | BM_FileSinkRecord/100 | BM_BareFileCalls | time | <= 1.3
kv_file_sink_bench | File sink record with another process logging, against alone | BM_FileSinkRecordWithAnotherProcessLogging/100 | BM_FileSinkRecord/100 | time | <= 2
kv_forwarding_bench | Forwarded call against the same work done directly | BM_ForwardedDeviceCapabilities | BM_DirectDeviceCapabilities | time | <= 1.10
kv_forwarding_bench | Forwarded calls, 16 threads against 1 (16 printers, 4 packages) | BM_ForwardedScaling/real_time/threads:16 | BM_ForwardedScaling/real_time/threads:1 | rate | scaling 16 12
kv_forwarding_bench | Forwarded calls, 8 threads against 1 | BM_ForwardedScaling/real_time/threads:8 | BM_ForwardedScaling/real_time/threads:1 | rate | -
kv_forwarding_bench | Forwarded calls, 4 threads against 1 | BM_ForwardedScaling/real_time/threads:4 | BM_ForwardedScaling/real_time/threads:1 | rate | -
kv_forwarding_bench | Forwarded calls, 2 threads against 1 | BM_ForwardedScaling/real_time/threads:2 | BM_ForwardedScaling/real_time/threads:1 | rate | -
kv_layer_bench | RegQueryValueExW on one shared key handle, CORES threads against 1 | BM_RegQueryValueExW/real_time/threads:CORES | BM_RegQueryValueExW/real_time/threads:1 | rate | scaling CORES 10
kv_layer_bench | OpenPrinterW + ClosePrinter, CORES threads against 1 | BM_OpenPrinterW/real_time/threads:CORES | BM_OpenPrinterW/real_time/threads:1 | rate | -
kv_layer_bench | GetPrinterW level 4, CORES threads against 1 | BM_GetPrinterW4/real_time/threads:CORES | BM_GetPrinterW4/real_time/threads:1 | rate | -
kv_layer_bench | GetPrinterDataW, CORES threads against 1 | BM_GetPrinterDataW/real_time/threads:CORES | BM_GetPrinterDataW/real_time/threads:1 | rate | -
kv_store_bench | Reads after a killed writer against before it | BM_RegQueryValueExW_AfterAKilledWriter | BM_RegQueryValueExW_BeforeAKilledWriter | time | -
kv_store_bench | Enumeration of a key's values, 40,000 against 10,000 | BM_RegEnumValueW_WholeKey/40000 | BM_RegEnumValueW_WholeKey/10000 | time | <= 4.5
kv_store_bench | Export of 40,000 values against writing the same .reg text | BM_ExportValuesToRegFile/40000 | BM_WriteSameRegText/40000 | time | <= 3
kv_store_bench | Enumeration of a key's subkeys, 20,000 against 5,000 | BM_RegEnumKeyExW_WholeKey/20000 | BM_RegEnumKeyExW_WholeKey/5000 | time | -
kv_store_bench | Walk of a tree by index, 20,000 against 5,000 subkeys | BM_WalkTreeByIndex/20000 | BM_WalkTreeByIndex/5000 | time | -
kv_store_bench | Delete of a tree, 20,000 against 5,000 subkeys | BM_DeleteTreeByRegDeleteKeyW/20000/iterations:3 | BM_DeleteTreeByRegDeleteKeyW/5000/iterations:3 | time | -
kv_store_bench | Event-log record against a file-sink record | BM_EventLogSinkRecord | BM_FileSinkRecord | time | <= 1.0
kv_store_bench | Data file parsed, 40,000 against 10,000 sections | BM_GetPrivateProfileStringW_Parsed/40000 | BM_GetPrivateProfileStringW_Parsed/10000 | time | -
kv_store_bench | Data file kept, 40,000 sections | BM_GetPrivateProfileStringW_Kept/40000 | - | time | -
kv_deployment_bench | Deployment against cabextract on the same cabinets | BM_CopyFilesToInstallLocation/manual_time | BM_CabextractSameCabinets/manual_time | time | <= 1.01
EOF
)

# ---- arguments ------------------------------------------------------------
repetitions=5
cpus=""
quick=0
build=1
while (($#)); do
  case $1 in
    --repetitions) repetitions=${2:?}; shift 2 ;;
    --cpus) cpus=${2:?}; shift 2 ;;
    --quick) quick=1; shift ;;
    --no-build) build=0; shift ;;
    *) echo "usage: scripts/bench.sh [--repetitions N] [--cpus LIST] [--quick] [--no-build]" >&2; exit 2 ;;
  esac
done

BIN="$KV_ROOT/build/bench/bin"
OUT="$KV_ROOT/build/bench/results"
if ((build)); then
  kv_heading "Building the bench preset"
  kv_configure_and_build bench
fi
mkdir -p "$OUT"
rm -f "$OUT"/*.json "$OUT"/*.log "$OUT"/summary.md

run=()
if [[ -n $cpus ]]; then run=(taskset -c "$cpus"); fi
# The cores the programs may use (nproc follows taskset) and the machine's.
allowed=$("${run[@]}" nproc)
machine_cores=$(nproc --all)
# The layer program runs its threaded rows with as many threads as it sees
# cores (hardware_concurrency, which taskset does not change).
layer_threads=$machine_cores

load1() { cut -d' ' -f1 /proc/loadavg; }

# The CPUs the programs may use, one number a line.
allowed_cpus() {
  "${run[@]}" sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
    awk -F- '{ last = (NF == 2) ? $2 : $1; for (c = $1; c <= last; c++) print c }'
}
cpu_ids=$(allowed_cpus | paste -sd' ')

# Busy and total time of those CPUs so far, from /proc/stat.
cpu_times() {
  awk -v ids="$cpu_ids" 'BEGIN { n = split(ids, list, " "); for (i = 1; i <= n; i++) want["cpu" list[i]] = 1 }
    $1 in want { for (i = 2; i <= 9; i++) total += $i; idle += $5 + $6 }
    END { printf "%d %d\n", total - idle, total }' /proc/stat
}

# Cores no one else is using: the idle share of the CPUs the programs may
# use, over a few seconds just before a program starts (so none of the time
# is its own), times their number.
free_cores_now() {
  local before after
  before=$(cpu_times)
  sleep "${KV_BENCH_IDLE_SAMPLE_SECONDS:-3}"
  after=$(cpu_times)
  awk -v b="$before" -v a="$after" -v cores="$allowed" 'BEGIN {
    split(b, x, " "); split(a, y, " "); total = y[2] - x[2]
    free = total > 0 ? cores * (1 - (y[1] - x[1]) / total) : cores
    if (free < 1) free = 1; printf "%.1f", free }'
}

# ---- running the programs -------------------------------------------------
# The rows with CORES replaced.
rows=${ROWS//CORES/$layer_threads}

programs=$(awk -F' *[|] *' '{ print $1 }' <<<"$rows" | awk '!seen[$0]++')
declare -A load_before load_after free_before

kv_heading "Running"
echo "machine: $(uname -srm), $machine_cores cores, CPU $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "programs run on: ${cpus:-every core} ($allowed cores); repetitions: $((quick ? 1 : repetitions))"
started=$(date -u '+%Y-%m-%d %H:%M UTC')
for program in $programs; do
  [[ -x "$BIN/$program" ]] || kv_die "$program was not built (build/bench/bin)"
  # A filter that matches the benchmarks the rows name, exactly.
  filter=$(awk -F' *[|] *' -v p="$program" '$1 == p { print $3; if ($4 != "-") print $4 }' <<<"$rows" |
    awk '!seen[$0]++' | sed 's/[][().*+?^$\\]/\\&/g' | paste -sd'|')
  args=(--benchmark_filter="^($filter)\$" --benchmark_format=json)
  if ((quick)); then
    args+=(--benchmark_min_time=0.01)
    export KV_BENCH_WARMUP_SECONDS=0
  else
    # Repetitions of a program's rows interleaved in random order, so that a
    # change of the machine's load during the program falls on both rows of
    # a ratio alike instead of on whichever ran later.
    args+=(--benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true
      --benchmark_enable_random_interleaving=true)
  fi
  if ((quick)); then free_before[$program]=$allowed; else free_before[$program]=$(free_cores_now); fi
  load_before[$program]=$(load1)
  echo "--- $program (load average ${load_before[$program]}, ${free_before[$program]} of $allowed cores free)"
  if ! "${run[@]}" "$BIN/$program" "${args[@]}" >"$OUT/$program.json" 2>"$OUT/$program.log"; then
    cat "$OUT/$program.log" >&2
    kv_die "$program failed"
  fi
  load_after[$program]=$(load1)
  if grep -q '"error_occurred": true' "$OUT/$program.json" || grep -q 'ERROR OCCURRED' "$OUT/$program.log"; then
    grep -A1 '"error_occurred": true' "$OUT/$program.json" >&2 || true
    cat "$OUT/$program.log" >&2
    kv_die "$program reported an error"
  fi
done

# ---- the ratios -----------------------------------------------------------
# The median of a benchmark (its only run with --quick): real time (time) or
# CPU time (cpu) per iteration in ns, or items per second (rate). A threaded
# row's CPU time per iteration is all its threads' CPU time per call.
figure() {
  local program=$1 name=$2 measure=$3 wanted=$2
  ((quick)) || wanted="${name}_median"
  # Google Benchmark's JSON output has one field a line within each run.
  awk -v name="$wanted" -v measure="$measure" '
    function value(line) { sub(/^[^:]*:[[:space:]]*/, "", line); sub(/,$/, "", line); gsub(/"/, "", line); return line }
    /^[[:space:]]*\{/ { n = ""; real = ""; cpu = ""; unit = ""; rate = "" }
    /^[[:space:]]*"name":/ { n = value($0) }
    /^[[:space:]]*"real_time":/ { real = value($0) }
    /^[[:space:]]*"cpu_time":/ { cpu = value($0) }
    /^[[:space:]]*"time_unit":/ { unit = value($0) }
    /^[[:space:]]*"items_per_second":/ { rate = value($0) }
    /^[[:space:]]*\}/ && n == name {
      scale["ns"] = 1; scale["us"] = 1e3; scale["ms"] = 1e6; scale["s"] = 1e9
      if (measure == "rate") print rate + 0
      else print ((measure == "cpu") ? cpu : real) * scale[unit]
      found = 1; exit
    }
    END { if (!found) exit 1 }' "$OUT/$program.json"
}

# A figure as people read it.
show() {
  awk -v v="$1" -v measure="$2" 'BEGIN {
    if (measure == "rate") {
      if (v >= 1e6) printf "%.2fM/s", v / 1e6; else if (v >= 1e3) printf "%.1fk/s", v / 1e3; else printf "%.0f/s", v
    } else if (v >= 1e6) printf "%.1f ms", v / 1e6; else if (v >= 1e3) printf "%.2f us", v / 1e3; else printf "%.1f ns", v
  }'
}

failed=0
summary="$OUT/summary.md"
{
  echo "Measured $started to $(date -u '+%H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
  echo "Machine: $machine_cores cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)), $(uname -sr); programs on ${cpus:-every core} ($allowed cores); $((quick ? 1 : repetitions)) repetitions, medians"
  echo
  echo "| Row | Result | Ratio | Goal | Met? | Load average (before, after); free cores before | Program |"
  echo "|---|---|---|---|---|---|---|"
} >"$summary"
while IFS= read -r line; do
  [[ -n $line ]] || continue
  IFS='|' read -r program row numerator denominator measure goal <<<"$line"
  program=$(xargs <<<"$program") row=$(sed 's/^ *//; s/ *$//' <<<"$row")
  numerator=$(xargs <<<"$numerator") denominator=$(xargs <<<"$denominator")
  measure=$(xargs <<<"$measure") goal=$(sed 's/^ *//; s/ *$//' <<<"$goal")
  load="${load_before[$program]}, ${load_after[$program]}; ${free_before[$program]} free"
  if ! top=$(figure "$program" "$numerator" "$measure"); then
    echo "bench: $program has no benchmark $numerator (row \"$row\")" >&2
    failed=1
    continue
  fi
  if [[ $denominator == - ]]; then
    echo "| $row | $(show "$top" "$measure") | | | | $load | $program |" >>"$summary"
    continue
  fi
  if ! bottom=$(figure "$program" "$denominator" "$measure"); then
    echo "bench: $program has no benchmark $denominator (row \"$row\")" >&2
    failed=1
    continue
  fi
  ratio=$(awk -v a="$top" -v b="$bottom" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
  free=${free_before[$program]}
  case $goal in
    "scaling "*)
      # "scaling T G": G times one thread's rate at T threads where T cores
      # are free; with fewer free cores, G / T of each free core but at
      # least 0.8 of each, never more than G: 12x at 16 threads on 16 free
      # cores, 0.8 x the free cores below that.
      read -r threads target_full <<<"${goal#scaling }"
      target=$(awk -v t="$threads" -v g="$target_full" -v f="$free" 'BEGIN {
        if (f >= t) { printf "%.1f", g; exit }
        share = g / t; if (share < 0.8) share = 0.8
        target = share * f; if (target > g) target = g; printf "%.1f", target }')
      goal_text=">= ${target}x ($threads threads: ${target_full}x on $threads free cores; $free free)"
      met=$(awk -v r="$ratio" -v g="$target" 'BEGIN { print (r >= g) ? "yes" : "no" }')
      ;;
    "<= "* | ">= "*)
      goal_text="$goal"
      met=$(awk -v r="$ratio" -v op="${goal%% *}" -v g="${goal#* }" \
        'BEGIN { ok = (op == "<=") ? (r <= g) : (r >= g); print ok ? "yes" : "no" }')
      ;;
    *) goal_text="(figures only)" met="-" ;;
  esac
  ((quick)) && met="(quick run)"
  result="$(show "$top" "$measure") / $(show "$bottom" "$measure")"
  if [[ $measure == rate ]]; then
    # What one call costs in CPU time at each end: a cost that grows with
    # the threads is waiting or contention, not a want of free cores.
    result+=" (CPU per call $(show "$(figure "$program" "$numerator" cpu)" time)"
    result+=" / $(show "$(figure "$program" "$denominator" cpu)" time))"
  fi
  echo "| $row | $result | ${ratio}x | $goal_text | $met | $load | $program |" >>"$summary"
done <<<"$rows"

kv_heading "Rows"
cat "$summary"
echo
echo "(written to ${summary#"$KV_ROOT"/})"
exit "$failed"
