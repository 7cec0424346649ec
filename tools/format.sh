#!/usr/bin/env bash
# Checks that every tracked .cc and .h is formatted as .clang-format says (Debian's
# clang-format 14), naming each file that is not; exits 1 then. With --fix, reformats them.
# platform/grpc and platform/net are left out while the event-core issue rewrites them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
format=$(command -v clang-format-14 || command -v clang-format)
mapfile -t files < <(git ls-files '*.cc' '*.h' | grep -Ev '^platform/(grpc|net)/')
if [[ "${1:-}" == --fix ]]; then
  "$format" -i "${files[@]}"
  exit 0
fi
# One run over all files; its complaints name the files ("path:line:col: error: ...").
if ! out=$("$format" --dry-run -Werror "${files[@]}" 2>&1); then
  echo "not formatted (bash tools/format.sh --fix):" >&2
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$out" | cut -d: -f1 | sort -u | sed 's/^/  /' >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted"
