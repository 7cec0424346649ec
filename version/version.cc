/*
 * Turns the three build-written texts into one Info record and renders that record as the lines
 * the version flag prints. parseBuildInfo runs a parser for each non-empty text, in the order
 * description, commit, date, and stops at the first error. GetInfo builds the process's record
 * through mustParseBuildInfo on its first call and hands out the same object afterwards, so Init
 * and Flag::Parse share it. Flag::Parse passes that record to versionText, writes the result and
 * exits.
 */
#include "version/version.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/strconv.h"
#include "version/internal/build_texts.h"

namespace quelt::version {
namespace {

// Lower case, then trimmed. Only ASCII letters are folded: every text that parses is ASCII.
std::string foldAndTrim(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::string(strconv::TrimSpace(s));
}

Result<int64_t> parseComponent(std::string_view text, std::string_view name) {
  auto [n, err] = strconv::Atoi(text);
  if (err) return {0, Errorf("unable to parse %s version number: %w", name, err)};
  // Atoi accepts a sign, so a negative number gets past the check above and is refused here; "+2"
  // passes as 2.
  if (n < 0) return {0, Errorf("invalid %s version number: %d", name, n)};
  return {n, Error()};
}

}  // namespace

std::string Info::Version() const { return Sprintf("v%d.%d.%d", Major, Minor, Patch); }

std::string Info::String() const {
  // A clean build with a version drops the commit even when it is known: v1.2.3 with a hash prints
  // just "v1.2.3".
  if (!GitDirty && (Major != 0 || Minor != 0 || Patch != 0)) return Version();
  std::string s = Version();
  if (!GitCommit.empty()) s += "-" + GitCommit;
  return s + " (development version)";
}

Error parseGitDescribe(std::string_view text, Info& info) {
  std::string s = foldAndTrim(text);
  bool dirty = false;
  // The text is cut at its last dash whatever follows, but only "-dirty" sets the flag: v1.2.3-rc1
  // reads as a clean 1.2.3, while v1.2.3-4-gabc1234 becomes v1.2.3-4 and fails on the patch "3-4".
  if (auto dash = s.rfind('-'); dash != std::string::npos) {
    dirty = std::string_view(s).substr(dash) == "-dirty";
    s.resize(dash);
  }
  std::string_view rest = s;
  if (rest.starts_with('v')) rest.remove_prefix(1);

  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = rest.find('.', start);
    // At the last part dot is npos, and npos - start still exceeds what is left, so substr clamps
    // it to the end.
    parts.push_back(rest.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return Errorf("expected 3 components but found %d", static_cast<int64_t>(parts.size()));
  }
  // Collected here first so that info is written only once all three have parsed.
  int64_t numbers[3];
  static constexpr std::string_view kNames[3] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; i++) {
    auto [n, err] = parseComponent(parts[i], kNames[i]);
    if (err) return err;
    numbers[i] = n;
  }
  info.Major = numbers[0];
  info.Minor = numbers[1];
  info.Patch = numbers[2];
  info.GitDirty = dirty;
  return Error();
}

Result<std::string> parseGitCommit(std::string_view text) {
  std::string s = foldAndTrim(text);
  if (s.size() < 4 || s.size() > 40) {
    return {"", Errorf("invalid hash length: %d", static_cast<int64_t>(s.size()))};
  }
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return {"", errors::New("hash contains invalid characters")};
    }
  }
  return {std::move(s), Error()};
}

Result<Info> parseBuildInfo(std::string_view describe, std::string_view commit,
                            std::string_view date) {
  Info info;
  if (!describe.empty()) {
    if (Error err = parseGitDescribe(describe, info)) {
      return {Info(), Errorf("malformed gitDescribe string (%s): %s", describe, err)};
    }
  }
  if (!commit.empty()) {
    auto [hash, err] = parseGitCommit(commit);
    if (err) return {Info(), Errorf("malformed gitCommit string (%s): %s", commit, err)};
    info.GitCommit = std::move(hash);
  }
  if (!date.empty()) {
    auto [t, err] = ParseRFC3339(date);
    if (err) return {Info(), Errorf("malformed buildDate (%s): %s", date, err)};
    info.Date = t;
  }
  return {std::move(info), Error()};
}

Info mustParseBuildInfo(std::string_view describe, std::string_view commit, std::string_view date) {
  auto [info, err] = parseBuildInfo(describe, commit, date);
  if (err) {
    const std::string line = err.Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    Exit(1);
  }
  // A structured binding is not moved implicitly on return; without std::move the record would be
  // copied.
  return std::move(info);
}

const Info& GetInfo() {
  // A function-local static is initialized once even when threads race to it, and the heap object
  // is not deleted, so references stay valid during static destruction.
  static const Info* const info = new Info(mustParseBuildInfo(gitDescribe, gitCommit, buildDate));
  return *info;
}

void Init() { (void)GetInfo(); }

std::string_view Toolchain() {
#if defined(__clang__)
  // Static, because the returned view must outlive the call; the trim drops any blank at the end
  // of clang's version text.
  static const std::string name = "clang++ " + std::string(strconv::TrimSpace(__clang_version__));
  return name;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return __VERSION__;
#endif
}

std::string versionText(std::string_view appName, const Info& info) {
  std::string text = Sprintf("%s %s\n", appName, info.String());
  std::string built = "Built using " + std::string(Toolchain());
  if (!info.Date.IsZero()) {
    built += " on " + info.Date.Local().Format("Mon, 02 Jan 2006 at 15:04:05 MST");
  }
  return text + Sprintf("%s.\n", built);
}

std::string Flag::Description() const { return "Display the version information and exit"; }
std::string Flag::Name() const { return "V"; }
std::string Flag::Usage() const { return ""; }
std::string Flag::AlternativeName() const { return "version"; }
bool Flag::IsBoolean() const { return true; }

Error Flag::Parse(std::string_view) {
  const std::string text = versionText(appName_, GetInfo());
  std::fwrite(text.data(), 1, text.size(), stderr);
  Exit(0);
}

std::shared_ptr<flag::Flag> NewFlag(std::string appName) {
  return std::make_shared<Flag>(std::move(appName));
}

}  // namespace quelt::version
