#!/usr/bin/env bash
# Makes a gzipped man page from a program's -h text and an include file of the sections that
# text lacks, with nothing of the machine that builds it: the builder's variables are unset, the
# version and the date are given, the usage text's reports of variable states are left out, and
# gzip records no name or time.
#
#   man_page.sh PROGRAM SECTION NAME VERSION INCLUDE OUTPUT.gz     (SOURCE_DATE_EPOCH: the date)
set -euo pipefail
program=$1 section=$2 name=$3 version=$4 include=$5 output=$6
raw=${output%.gz}
env -u QUELT_SSL_KEY_CERT -u QUELT_SSL_KEY -u QUELT_SSL_CERT -u QUELT_LOG_ADDRESS \
  -u QUELT_SSL_KEY_CERT_FILE -u QUELT_SSL_KEY_FILE -u QUELT_METRICS_ADDRESS \
  -u QUELT_AUTH_TOKEN TERM=dumb LC_ALL=C.UTF-8 \
  help2man --no-info --no-discard-stderr --help-option=-h --version-string="$version" \
  --include="$include" --section="$section" --name="$name" --output="$raw" "$program"
# The flag list opens with "Options" and each flag set with its name: sections and
# subsections. "(currently unset)" and the like describe the builder's environment.
perl -0pi -e 's/^\.PP\nOptions\n/.SH OPTIONS\n/m;
  s/^\.PP\n([A-Z][A-Za-z ]{2,40})\n(?=\.TP|[A-Z])/.SS "$1"\n/mg;
  s/\s*\(currently [^)]*\)//g' "$raw"
gzip -n -9 -f "$raw"
