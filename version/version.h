#pragma once

// The program's version, commit and build date, injected by the build as three texts, and the
// -V/-version flag that prints them and ends the process.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "flag/flag.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace quelt::version {

// A version record. A plain value; copies are independent.
struct Info {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string GitCommit;  // lower case; empty when the build gave none
  bool GitDirty = false;  // built from a modified working tree
  Time Date;              // the build time; the zero Time when the build gave none

  // "v<Major>.<Minor>.<Patch>".
  std::string Version() const;
  // Version() alone for a clean tree with a version other than v0.0.0; otherwise Version(),
  // "-" and GitCommit when there is one, and " (development version)".
  std::string String() const;
};

// Fills the process's own record from the build-time texts, once; the first call of a main,
// right after quelt::Init. A malformed text is a build fault: its message ("malformed
// gitDescribe string (...): ...", "malformed gitCommit string (...): ...", "malformed buildDate
// (...): ...") and a newline go to standard error and the process ends with status 1. Later
// calls do nothing. Safe from any thread.
void Init();

// The process's own record, read-only for the life of the process (never destroyed). The first
// call does what Init does, so no caller sees an unfilled record.
const Info& GetInfo();

// The version flag: -V or -version. Parse prints, whatever its text (-version=false too),
// "<AppName> <String()>" and "Built using <toolchain>[ on <build date, local time>]." on
// standard error and ends the process with status 0: it never returns.
class Flag final : public flag::Flag, public flag::alternativeNamer, public flag::isBooleaner {
 public:
  // appName: the name printed before the version.
  explicit Flag(std::string appName) : appName_(std::move(appName)) {}

  const std::string& AppName() const { return appName_; }

  // flag::Flag
  std::string Description() const override;  // "Display the version information and exit"
  std::string Name() const override;         // "V"
  Error Parse(std::string_view text) override;
  std::string Usage() const override;  // empty

  // flag::alternativeNamer
  std::string AlternativeName() const override;  // "version"

  // flag::isBooleaner
  bool IsBoolean() const override;  // true

 private:
  const std::string appName_;
};

std::shared_ptr<flag::Flag> NewFlag(std::string appName);

// The version string of the compiler that built the program, such as "g++ 12.2.0".
std::string_view Toolchain();

// The pieces behind Init and the flag, for tests.
//
// Parses a version description such as v1.4.2 or v1.4.2-dirty into Major, Minor, Patch and
// GitDirty of info (left unchanged on failure). Errors: "expected 3 components but found <n>",
// "unable to parse <major|minor|patch> version number: <strconv error>", "invalid
// <major|minor|patch> version number: <n>".
Error parseGitDescribe(std::string_view text, Info& info);
// A commit hash of 4 to 40 hexadecimal digits, in lower case. Errors: "invalid hash length: <n>",
// "hash contains invalid characters".
Result<std::string> parseGitCommit(std::string_view text);
// The record of the three build-time texts; an empty text leaves its fields at their zero
// values. The error is the whole start-up message ("malformed gitDescribe string (...): ...").
Result<Info> parseBuildInfo(std::string_view describe, std::string_view commit,
                            std::string_view date);
// parseBuildInfo, or on failure its error and a newline on standard error and exit status 1.
Info mustParseBuildInfo(std::string_view describe, std::string_view commit, std::string_view date);
// The two lines that the flag prints for appName and info.
std::string versionText(std::string_view appName, const Info& info);

}  // namespace quelt::version
