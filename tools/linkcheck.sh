#!/usr/bin/env bash
# Only what runs is linked. After a build (bash tools/linkcheck.sh BUILD_DIR), fails when:
# - a program links one of the project's libraries of which it uses no object: its link map
#   (<program>.map, written by the link) lists the archive as loaded, but no member of it as
#   included. quelt-zavazadira and quelt-submit are held to every library on their link line,
#   the other executables but the tests (benchmarks, their helpers) to the libraries they name;
# - one of the project's libraries is linked by no executable, program, test or benchmark
#   (linkcheck/unlinked.txt, written at configuration from the target graph);
# - quelt-zavazadira or quelt-submit hold a symbol of the packages they do not use: msgpack, the
#   binary encoding and its encoder, the metric buffer, the endpoint combinators, the
#   writability check and the InfluxDB endpoint (nm).
# Prints one line of summary; every finding on a line of its own before it.
set -euo pipefail
build=${1:?usage: linkcheck.sh BUILD_DIR}
dir=$build/linkcheck
for f in programs.txt unlinked.txt config.txt; do
  [[ -f $dir/$f ]] || { echo "linkcheck: $dir/$f missing: configure $build first" >&2; exit 2; }
done

failures=0
fail() {
  echo "linkcheck: $*"
  failures=$((failures + 1))
}

# Programs linking a library they do not use: for the installed programs ("all") any library of
# the project on their link line, for the others the libraries they name.
programs=0
while read -r name file mode named; do
  [[ -n $name ]] || continue
  map=$file.map
  if [[ ! -f $map ]]; then
    fail "$name: no link map $map (is it built?)"
    continue
  fi
  programs=$((programs + 1))
  # The first section of a GNU ld map lists the archive members pulled in, one "archive(member)"
  # at the start of a line; the LOAD lines further on list every input of the link.
  unused=$(awk '
    NR == 1 { first = 1 }
    /^Discarded input sections|^Memory Configuration|^Linker script and memory map/ { first = 0 }
    first && match($0, /^[^ (]*libquelt_[^ (\/]*\.a\(/) {
      a = substr($0, 1, RLENGTH - 1); sub(/.*\//, "", a); used[a] = 1
    }
    /^LOAD .*libquelt_[^\/]*\.a$/ { a = $2; sub(/.*\//, "", a); loaded[a] = 1 }
    END { for (a in loaded) if (!(a in used)) print a }
  ' "$map" | sed -e 's/^lib//' -e 's/\.a$//' | sort)
  for lib in $unused; do
    if [[ $mode == all ]]; then
      fail "$name links $lib but uses none of its objects"
    elif [[ " $named " == *" $lib "* ]]; then
      fail "$name names $lib but uses none of its objects"
    fi
  done
done < "$dir/programs.txt"

# Libraries nothing links. Without the tests or the benchmarks in the build, the libraries only
# they link would look unlinked: the check needs both.
config=$(tr '\n' ' ' < "$dir/config.txt")
if [[ $config == *"tests=ON"* && $config == *"bench=ON"* ]]; then
  unlinked=0
  while read -r lib; do
    [[ -n $lib ]] || continue
    fail "$lib is linked by no program, test or benchmark"
    unlinked=$((unlinked + 1))
  done < "$dir/unlinked.txt"
  unlinked_summary="$unlinked libraries linked by nothing"
else
  unlinked_summary="libraries linked by nothing not checked (needs QUELT_TESTS and QUELT_BENCH)"
fi

# Symbols of the packages the daemon and quelt-submit do not use.
forbidden=(
  'msgpack'
  'quelt::bufmetrics::'
  'quelt::encoder::'
  'quelt::metrics::(EncodeBinary|DecodeBinary|Decode)\('
  'quelt::metrics::(TagWith|tagWith|mergeTagsIntoPoint|SwapMetrics|ToMany|unwrap|isSubmittingToDiscard)'
  'quelt::influxdb::(CheckWritable|writableCheck|writableIterator)'
  'quelt::influxdb::(NewEndpoint|Endpoint::)'
)
symbols_checked=0
for name in quelt-zavazadira quelt-submit; do
  file=$(awk -v n="$name" '$1 == n { print $2 }' "$dir/programs.txt")
  if [[ -z $file || ! -f $file ]]; then
    fail "$name: not built"
    continue
  fi
  syms=$(nm -C "$file" 2> /dev/null || true)
  if [[ -z $syms ]]; then
    fail "$name: no symbols to check (stripped?)"
    continue
  fi
  for pattern in "${forbidden[@]}"; do
    n=$(grep -cE "$pattern" <<< "$syms" || true)
    ((n == 0)) || fail "$name holds $n symbols matching $pattern, of a package it must not link"
  done
  symbols_checked=$((symbols_checked + 1))
done

status=OK
((failures == 0)) || status="FAILED ($failures findings)"
echo "linkcheck: $programs programs, each using the libraries it links; $unlinked_summary;" \
     "$symbols_checked of quelt-zavazadira and quelt-submit without msgpack, bufmetrics," \
     "encoding, tools, writable or the InfluxDB endpoint: $status"
((failures == 0))
