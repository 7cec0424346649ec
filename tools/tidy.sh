#!/usr/bin/env bash
# Runs clang-tidy (Debian's clang-tidy-14, the checks of .clang-tidy) over the project's .cc files,
# with the compile commands of a clang build: build/clang, configured here when it is missing
# (QUELT_BUILD_DIR picks another folder). Not part of CI. Exits 1 when it finds something.
#   bash tools/tidy.sh                  # every .cc of the tree
#   bash tools/tidy.sh metrics/delivery # the files under these folders or these files
# QUELT_JOBS sets the parallelism (default: the number of cores).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${QUELT_BUILD_DIR:-build/clang}
jobs=${QUELT_JOBS:-$(nproc)}
if [[ ! -f "$build/compile_commands.json" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14
fi
# The generated protobuf headers that the sources include.
ninja -C "$build" -t targets all | sed -n 's/^\([^:]*\.pb\.h\): .*/\1/p' | xargs -r ninja -C "$build" >/dev/null
if (($#)); then
  mapfile -t files < <(git ls-files -- "$@" | grep '\.cc$')
else
  mapfile -t files < <(git ls-files '*.cc')
fi
# Headers of the tree are checked through the files that include them; generated ones are not.
dirs=$(git ls-files '*.h' | cut -d/ -f1 | sort -u | paste -sd'|')
run-clang-tidy-14 -quiet -p "$build" -j "$jobs" -header-filter="^$top/($dirs)/" "${files[@]/#/$top/}"
