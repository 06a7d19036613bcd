#!/usr/bin/env bash
# Keeps the C++ sources in the house style (.clang-format at the root).
#   scripts/format.sh             reformat the lines changed since BASE, in place
#   scripts/format.sh --check     list those lines that do not follow the style,
#                                 exit 1 if there are any
#   scripts/format.sh --all       reformat every source (done once, when the
#                                 style was set; not for everyday use)
# BASE is the commit given after the options, or else the last commit that
# changed .clang-format: every line written since the style was set follows
# it, and lines nobody touched are left alone.
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$KV_ROOT"

mode=apply
case "${1:-}" in
  --check) mode=check; shift ;;
  --all) mode=all; shift ;;
  -h|--help) sed -n '2,10p' "${BASH_SOURCE[0]}"; exit 0 ;;
esac

sources() { git ls-files -- '*.cpp' '*.h'; }

if [[ $mode == all ]]; then
  sources | xargs clang-format -i
  exit 0
fi

# Without the history (a copy rather than a clone) every source is checked.
if ! git rev-parse --verify -q HEAD >/dev/null 2>&1; then
  [[ $mode == check ]] || { echo "format.sh: not a git checkout; use --all" >&2; exit 2; }
  bad=0
  while IFS= read -r file; do
    clang-format --dry-run -Werror "$file" 2>/dev/null || { echo "not in the house style: $file"; bad=1; }
  done < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
  exit $bad
fi

base=${1:-$(git log -1 --format=%H -- .clang-format)}
[[ -n $base ]] || { echo "format.sh: .clang-format has no commit yet" >&2; exit 2; }

if [[ $mode == apply ]]; then
  git clang-format --force --extensions cpp,h "$base" -- "$(git rev-parse --show-toplevel)" || true
  exit 0
fi

# The changed lines of the committed tree and of the working tree alike.
diff=$(git clang-format --diff --extensions cpp,h "$base" -- . 2>&1 || true)
case "$diff" in
  ""|"no modified files to format"|*"did not modify any files"*)
    echo "Changed lines since $(git rev-parse --short "$base") follow .clang-format."
    exit 0 ;;
esac
printf '%s\n' "$diff"
echo "These changed lines do not follow .clang-format: scripts/format.sh reformats them." >&2
exit 1
