#!/usr/bin/env bash
# npm packages for the tests that drive clients written in JavaScript, installed into a folder of
# the build tree and kept there: a later call with the same packages installs nothing.
#
#   npm-fixture.sh DIR PACKAGE@VERSION...
#
# Exits 0 once DIR/node_modules holds the packages. When npm cannot reach its registry (and
# nothing is installed yet) it writes the reason to DIR/unavailable and exits 0, so that the test
# skips with that reason; any other failure exits 1. Calls for the same DIR wait for each other.
set -euo pipefail
dir=$1
shift
want="$*"
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
if [[ -f $dir/packages && $(<"$dir/packages") == "$want" && -d $dir/node_modules ]]; then
  exit 0
fi
rm -f "$dir/unavailable" "$dir/packages"
if ! out=$(npm ping 2>&1); then
  why=$(grep -m 1 -E 'reason|ENOTFOUND|ECONN|ETIMEDOUT|EAI_AGAIN|not found' <<<"$out" ||
    tail -n 1 <<<"$out")
  printf 'npm cannot reach its registry: %s\n' "$why" >"$dir/unavailable"
  exit 0
fi
# A package.json of its own, so that npm installs here and not in a folder above.
[[ -f $dir/package.json ]] || printf '{"private":true}\n' >"$dir/package.json"
if ! npm install --prefix "$dir" --no-audit --no-fund --loglevel=error "$@" >"$dir/install.log" 2>&1; then
  echo "npm-fixture: npm install $want failed:" >&2
  cat "$dir/install.log" >&2
  exit 1
fi
printf '%s' "$want" >"$dir/packages"
