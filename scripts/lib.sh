# shellcheck shell=bash disable=SC2034
# Helpers shared by the set-up commands (demo.sh, test.sh). Sourced, not run.
#
# Everything the commands need comes from Debian's packages; a package is
# installed only when dpkg does not already list it, and the package lists are
# refreshed at most once per run.

KV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KV_JOBS="${KV_JOBS:-$(nproc 2>/dev/null || echo 4)}"

# What the Linux build, its tests and the host need.
KV_LINUX_PACKAGES=(
  cmake g++ make pkg-config file
  libsqlite3-dev libmspack-dev gcab cabextract
  libgtest-dev libgmock-dev googletest
  libcli11-dev libbenchmark-dev libspdlog-dev
  clang-format git
)
# What the Windows cross build and its run under Wine need on top.
KV_WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  wine wine64
)

kv_heading() {
  printf '\n==== %s ====\n' "$*"
}

kv_die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

# Seconds as "1m05s" or "42s".
kv_duration() {
  local s=$1
  if ((s >= 60)); then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

# Runs a command as root: directly when we are root, through sudo otherwise.
kv_as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    kv_die "installing packages needs root: run as root or install sudo (wanted: $*)"
  fi
}

kv_package_installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]
}

KV_APT_UPDATED=0

# Installs those of the given Debian packages that are not installed yet.
kv_ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    kv_package_installed "$pkg" || missing+=("$pkg")
  done
  if ((${#missing[@]} == 0)); then
    echo "Packages: all ${#} wanted are installed."
    return 0
  fi
  command -v apt-get >/dev/null 2>&1 || kv_die "missing packages and no apt-get: ${missing[*]}"
  echo "Installing: ${missing[*]}"
  if ((KV_APT_UPDATED == 0)); then
    kv_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q || kv_die "apt-get update failed"
    KV_APT_UPDATED=1
  fi
  kv_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" \
    </dev/null || kv_die "apt-get install failed for: ${missing[*]}"
}

# Configures and builds one preset with every core.
kv_configure_and_build() {
  local preset=$1
  cmake --preset "$preset" || return
  cmake --build --preset "$preset" -j "$KV_JOBS"
}

# The output of each test that failed in the last ctest run of a build
# folder (its last lines), printed after the run so that it stands near the
# end of the log, where a reader of a long CI log looks first.
kv_print_failed_test_output() {
  local build=$1 failed="$1/Testing/Temporary/LastTestsFailed.log" log="$1/Testing/Temporary/LastTest.log" name
  [[ -f "$failed" && -f "$log" ]] || return 0
  while IFS= read -r name; do
    name=${name#*:}
    kv_heading "Output of the failed test $name (last 80 lines)"
    awk -v name="$name" '
      match($0, /^[0-9]+\/[0-9]+ Testing: /) && substr($0, RLENGTH + 1) == name { inside = 1; next }
      inside && /^<end of output>$/ { exit }
      inside { print }
    ' "$log" | tail -n 80
  done <"$failed"
}

# Runs a test preset's suites. When a few tests fail (at most
# KV_CTEST_MOST_RETRIED), they are run once more on their own. A test that
# then passes lets the stage go on, but it is named as flaky in the log and
# in <build>/flaky-tests.txt together with the output of its failed run, so
# an intermittent fault stays visible and is not confused with a broken
# build. A test that fails twice fails the stage.
# KV_CTEST_WRAP, an array, is a command that runs ctest (setarch, say).
KV_CTEST_WRAP=()
KV_CTEST_MOST_RETRIED=5
kv_ctest() {
  local preset=$1 build="$KV_ROOT/build/$1"
  shift
  # A second run of one stage keeps what the first found flaky.
  [[ -n "${KV_CTEST_KEEP_FLAKY:-}" ]] || rm -f "$build/flaky-tests.txt"
  if "${KV_CTEST_WRAP[@]}" ctest --preset "$preset" -j "$KV_JOBS" "$@"; then return 0; fi
  local first
  first=$(kv_print_failed_test_output "$build")
  printf '%s\n' "$first"
  [[ -s "$build/Testing/Temporary/LastTestsFailed.log" ]] || return 1
  local failed
  failed=$(sed 's/^[0-9]*://' "$build/Testing/Temporary/LastTestsFailed.log")
  # Many failures are a broken build, not an intermittent fault.
  (($(wc -l <<<"$failed") <= KV_CTEST_MOST_RETRIED)) || return 1
  kv_heading "Running the failed tests once more"
  if ! "${KV_CTEST_WRAP[@]}" ctest --preset "$preset" --rerun-failed -j "$KV_JOBS" "$@"; then
    kv_print_failed_test_output "$build"
    return 1
  fi
  {
    echo "Failed once, then passed on their own (flaky):"
    sed 's/^/  /' <<<"$failed"
    printf '%s\n' "$first"
  } >>"$build/flaky-tests.txt"
  echo "WARNING: flaky tests in $preset (failed once, passed when run again):"
  sed 's/^/  /' <<<"$failed"
  echo "         their first output is in build/$preset/flaky-tests.txt"
}
