#!/usr/bin/env bash
# Builds the Linux target and runs the spooler host's demonstration on a
# fresh simulated machine: "kvspool [ARGS...] demo". Arguments are the host's
# own options (such as --machine DIR); without them and without KV_MACHINE
# the demo's machine is build/linux/demo-machine, made anew each run.
#
# Installs the Debian packages it needs when they are missing (as root, or
# through sudo).
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$KV_ROOT"

kv_heading "Set-up: Debian packages"
kv_ensure_packages "${KV_LINUX_PACKAGES[@]}"

kv_heading "Build: linux preset"
kv_configure_and_build linux

kvspool="$KV_ROOT/build/linux/bin/kvspool"
[[ -x "$kvspool" ]] || kv_die "kvspool is not built: $kvspool does not exist (tools/kvspool has no sources yet?)"

args=("$@")
if ((${#args[@]} == 0)) && [[ -z "${KV_MACHINE:-}" ]]; then
  args=(--machine "$KV_ROOT/build/linux/demo-machine")
fi
kv_heading "Demo: kvspool ${args[*]} demo"
exec "$kvspool" "${args[@]}" demo
