# Writes the build-time version texts of the version package as a small C++ file.
#
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<file.cc> [-DGIT_EXECUTABLE=<git>]
#         [-DPROJECT_VERSION=X.Y.Z] -P build_info.cmake
#
# Run at every build. The texts:
#   gitDescribe  the tag that `git describe --tags --abbrev=0` names when it has the form vX.Y.Z,
#                else vPROJECT_VERSION when that is given, with "-dirty" appended when `git
#                status --porcelain` lists anything; else empty.
#   gitCommit    `git rev-parse HEAD`; empty when SOURCE_DIR is not the top of a git checkout
#                (or git is missing or refuses the repository).
#   buildDate    RFC 3339 UTC, set together with gitCommit.
#
# OUTPUT is rewritten only when its text changes, so an unchanged tree relinks nothing. For the
# same reason buildDate is the time at which the build first saw the current gitDescribe and
# gitCommit: while they stay the same, the recorded time is kept. With SOURCE_DATE_EPOCH set,
# buildDate is that time instead (reproducible builds).

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "build_info.cmake needs -DSOURCE_DIR=... and -DOUTPUT=...")
endif()

function(run_git out)
  set(${out} "" PARENT_SCOPE)
  if(NOT GIT_EXECUTABLE)
    return()
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" --no-optional-locks -C "${SOURCE_DIR}" ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    set(${out} "${text}" PARENT_SCOPE)
  endif()
endfunction()

set(describe "")
set(commit "")
set(date "")

# A checkout that merely contains the sources (a parent repository) says nothing about them.
run_git(top rev-parse --show-toplevel)
set(in_checkout FALSE)
if(top)
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${SOURCE_DIR}" src)
  if("${top}" STREQUAL "${src}")
    set(in_checkout TRUE)
  endif()
endif()

if(in_checkout)
  run_git(commit rev-parse HEAD)
endif()
if(NOT "${commit}" STREQUAL "")
  run_git(tag describe --tags --abbrev=0)
  if("${tag}" MATCHES "^v[0-9]+\\.[0-9]+\\.[0-9]+$")
    set(describe "${tag}")
  elseif("${PROJECT_VERSION}" MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    set(describe "v${PROJECT_VERSION}")
  endif()
  if(NOT "${describe}" STREQUAL "")
    run_git(changes status --porcelain)
    if(NOT "${changes}" STREQUAL "")
      string(APPEND describe "-dirty")
    endif()
  endif()

  set(previous "")
  if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" previous)
  endif()
  string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND previous MATCHES
     "gitDescribe\\[\\] = \"([^\"]*)\";.*gitCommit\\[\\] = \"([^\"]*)\";.*buildDate\\[\\] = \"([^\"]+)\";")
    # Read the groups before another regex resets them; an empty group leaves its variable unset.
    set(old_describe "${CMAKE_MATCH_1}")
    set(old_commit "${CMAKE_MATCH_2}")
    set(old_date "${CMAKE_MATCH_3}")
    if("${old_describe}" STREQUAL "${describe}" AND "${old_commit}" STREQUAL "${commit}")
      set(date "${old_date}")
    endif()
  endif()
endif()

set(text "// Written by cmake/build_info.cmake at build time.
namespace quelt::version {
extern const char gitDescribe[] = \"${describe}\";
extern const char gitCommit[] = \"${commit}\";
extern const char buildDate[] = \"${date}\";
}  // namespace quelt::version
")

if(NOT EXISTS "${OUTPUT}")
  file(WRITE "${OUTPUT}" "${text}")
else()
  file(READ "${OUTPUT}" current)
  if(NOT "${current}" STREQUAL "${text}")
    file(WRITE "${OUTPUT}" "${text}")
  endif()
endif()
