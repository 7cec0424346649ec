/*
 * Checks the version record from parsing to the printed lines, then the build texts themselves.
 * The table and field tests feed describe, commit and date texts to parseBuildInfo, while the
 * death tests run the paths that print and exit in a child process and match its standard error.
 * The later tests work through the shell: run starts a command, Git wraps it for one directory,
 * and BuildInfoScript runs cmake/build_info.cmake on a scratch repository and reads the written
 * texts back. These need the QUELT_ macros to be defined as string literals. Within a script test
 * the steps build on each other, as texts() sees the repository as the earlier steps left it.
 */
#include "version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "version/internal/build_texts.h"

namespace quelt::version {
namespace {

using testing::ExitedWithCode;

// Spelled with Go's reference time; it yields texts such as "Tue, 03 Nov 2020 at 14:05:09 UTC". It
// must stay in step with the layout that the flag prints, or ParseExitsWithTheBuildsOwnRecord
// fails in a build that has a date.
constexpr std::string_view kLayout = "Mon, 02 Jan 2006 at 15:04:05 MST";

// The rows pin down that the describe text is cut at its last hyphen before it is split at the
// dots. "v1.2.3-rc1" is read as 1.2.3, but "v1.2.3-4-gabc1234" leaves "3-4" as the patch.
// "v1.-2.3" shrinks to "v1.", which has two components, and only with "-dirty" behind it does the
// -2 survive to be refused as a negative minor number.
TEST(ParseBuildInfo, VersionTexts) {
  const std::string hash40(40, 'a');
  const std::string hash41(41, 'a');
  struct Case {
    std::string describe, commit, date;
    std::string want;  // String() of the record, or the error
  } cases[] = {
      {"v1.2.3", "", "", "v1.2.3"},
      {"V1.2.3", "", "", "v1.2.3"},
      {"1.2.3", "", "", "v1.2.3"},
      {" v1.2.3\n", "", "", "v1.2.3"},
      {"v1.+2.3", "", "", "v1.2.3"},
      {"v1.2.3-rc1", "", "", "v1.2.3"},
      {"v1.2.3-dirty", "ABCD1234", "", "v1.2.3-abcd1234 (development version)"},
      {"v1.2.3-dirty", "", "", "v1.2.3 (development version)"},
      {"v0.0.0", "", "", "v0.0.0 (development version)"},
      {"", "", "", "v0.0.0 (development version)"},
      {"", " abcd1234 ", "", "v0.0.0-abcd1234 (development version)"},
      {"v1.2.3", hash40, "", "v1.2.3"},
      {"v1.2.3", "", "2020-11-03T14:05:09Z", "v1.2.3"},
      {"v1.2.3-4-gabc1234", "", "",
       "malformed gitDescribe string (v1.2.3-4-gabc1234): unable to parse patch version number: "
       "strconv.Atoi: parsing \"3-4\": invalid syntax"},
      {"vx.2.3", "", "",
       "malformed gitDescribe string (vx.2.3): unable to parse major version number: "
       "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"v1..3", "", "",
       "malformed gitDescribe string (v1..3): unable to parse minor version number: "
       "strconv.Atoi: parsing \"\": invalid syntax"},
      {"v1.2", "", "", "malformed gitDescribe string (v1.2): expected 3 components but found 2"},
      {"v1.-2.3", "", "",
       "malformed gitDescribe string (v1.-2.3): expected 3 components but found 2"},
      {"v1.2.3.4", "", "",
       "malformed gitDescribe string (v1.2.3.4): expected 3 components but found 4"},
      {"v1.-2.3-dirty", "", "",
       "malformed gitDescribe string (v1.-2.3-dirty): invalid minor version number: -2"},
      {"v1.2.-3-dirty", "", "",
       "malformed gitDescribe string (v1.2.-3-dirty): invalid patch version number: -3"},
      // The description is tested first.
      {"v1.2", "abc", "", "malformed gitDescribe string (v1.2): expected 3 components but found 2"},
      {"", "abc", "", "malformed gitCommit string (abc): invalid hash length: 3"},
      {"", hash41, "", "malformed gitCommit string (" + hash41 + "): invalid hash length: 41"},
      {"", "abcz", "", "malformed gitCommit string (abcz): hash contains invalid characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.describe + " / " + c.commit);
    auto [info, err] = parseBuildInfo(c.describe, c.commit, c.date);
    // One column serves both outcomes, so a row that fails unexpectedly shows its error message
    // against the wanted version. String() leaves the date out, which is why Fields checks Date
    // separately.
    EXPECT_EQ(c.want, err ? err.Message() : info.String());
  }
}

TEST(ParseBuildInfo, Fields) {
  auto [info, err] = parseBuildInfo("v1.12.3-dirty", "0123456789ABCDEF", "2020-11-03T14:05:09Z");
  ASSERT_FALSE(err);
  EXPECT_EQ(1, info.Major);
  EXPECT_EQ(12, info.Minor);
  EXPECT_EQ(3, info.Patch);
  EXPECT_TRUE(info.GitDirty);
  EXPECT_EQ("0123456789abcdef", info.GitCommit);
  EXPECT_EQ(Date(2020, 11, 3, 14, 5, 9, 0), info.Date);
  EXPECT_EQ("v1.12.3", info.Version());

  // Three empty texts are a valid input, not an error: they stand for a build that knew nothing of
  // its origin.
  auto [empty, emptyErr] = parseBuildInfo("", "", "");
  ASSERT_FALSE(emptyErr);
  EXPECT_TRUE(empty.Date.IsZero());
  EXPECT_EQ("", empty.GitCommit);
}

// The date has a space where RFC 3339 wants a "T". The expected cause is taken from ParseRFC3339
// itself, so the test fixes only the prefix and not the parser's wording.
TEST(ParseBuildInfo, MalformedDate) {
  auto [info, err] = parseBuildInfo("", "", "2020-11-03 14:05:09");
  auto [_, cause] = ParseRFC3339("2020-11-03 14:05:09");
  ASSERT_TRUE(cause);
  EXPECT_EQ("malformed buildDate (2020-11-03 14:05:09): " + cause.Message(), err.Message());
}

// Major and minor parse well here and only the patch "x" fails. Major must still be 7 afterwards,
// so parseGitDescribe may not store a component before the last one has been accepted.
TEST(ParseGitDescribe, FailureLeavesInfoUnchanged) {
  Info info;
  info.Major = 7;
  info.GitDirty = true;
  EXPECT_TRUE(parseGitDescribe("v1.2.x-dirty", info));
  EXPECT_EQ(7, info.Major);
  EXPECT_TRUE(info.GitDirty);
}

TEST(Toolchain, NamesTheCompiler) {
#if defined(__GNUC__) && !defined(__clang__)
  // Clang defines __GNUC__ too, hence the second half of the condition. __VERSION__ is a string
  // literal joined to "g++ " at compile time, so this holds when the test and the library are
  // built by the same compiler.
  EXPECT_EQ("g++ " __VERSION__, Toolchain());
#endif
  // MatchesRegex must match the whole string, so the trailing ".*" is needed to take the ".0" of
  // "g++ 12.2.0".
  EXPECT_THAT(std::string(Toolchain()), testing::MatchesRegex(".+ [0-9]+\\.[0-9]+.*"));
}

// A flag offers its extra abilities through separate base classes, which are found by a cast from
// flag::Flag. Each pointer is asserted before use, since a lost base class would otherwise crash
// the test instead of failing it.
TEST(VersionFlag, Describes) {
  std::shared_ptr<flag::Flag> f = NewFlag("metricsd");
  EXPECT_EQ("V", f->Name());
  EXPECT_EQ("Display the version information and exit", f->Description());
  EXPECT_EQ("", f->Usage());
  auto* alt = dynamic_cast<flag::alternativeNamer*>(f.get());
  ASSERT_NE(nullptr, alt);
  EXPECT_EQ("version", alt->AlternativeName());
  auto* boolean = dynamic_cast<flag::isBooleaner*>(f.get());
  ASSERT_NE(nullptr, boolean);
  EXPECT_TRUE(boolean->IsBoolean());
  EXPECT_EQ("metricsd", dynamic_cast<Flag&>(*f).AppName());
}

// These tests run in a child that is started afresh with TZ=UTC in its environment, so
// its local zone is UTC whatever this machine's is.
class VersionDeathTest : public testing::Test {
 protected:
  // The "threadsafe" style starts the test binary again for each child, which runs the test anew
  // up to its death statement. The environment must be set before that, as the child inherits it;
  // the final 1 replaces a TZ that is already there.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("TZ", "UTC", 1);
  }
};

// Writes to standard error because that is the stream EXPECT_EXIT compares.
[[noreturn]] void printAndExit(std::string_view appName, const Info& info) {
  std::fputs(versionText(appName, info).c_str(), stderr);
  Exit(0);
}

TEST_F(VersionDeathTest, PrintsTwoLines) {
  const std::string toolchain(Toolchain());
  Info plain;
  EXPECT_EXIT(
      printAndExit("metricsd", plain), ExitedWithCode(0),
      testing::Eq("metricsd v0.0.0 (development version)\nBuilt using " + toolchain + ".\n"));

  auto [info, err] = parseBuildInfo("v1.2.3", "abcd1234", "2020-11-03T14:05:09Z");
  ASSERT_FALSE(err);
  EXPECT_EXIT(printAndExit("metricsd", info), ExitedWithCode(0),
              testing::Eq("metricsd v1.2.3\nBuilt using " + toolchain +
                          " on Tue, 03 Nov 2020 at 14:05:09 UTC.\n"));

  // A date with an offset prints in the local zone.
  auto [late, lateErr] = parseBuildInfo("", "", "2020-11-03T23:30:00-02:00");
  // 23:30 at offset -02:00 is 01:30 UTC on the following day, so both the weekday and the date
  // move on.
  ASSERT_FALSE(lateErr);
  EXPECT_EXIT(printAndExit("x", late), ExitedWithCode(0),
              testing::EndsWith(" on Wed, 04 Nov 2020 at 01:30:00 UTC.\n"));
}

TEST_F(VersionDeathTest, MalformedTextStopsTheProgram) {
  EXPECT_EXIT(
      mustParseBuildInfo("v1.2", "", ""), ExitedWithCode(1),
      testing::Eq("malformed gitDescribe string (v1.2): expected 3 components but found 2\n"));
  // The success path returns normally, so it needs no child process.
  EXPECT_EQ("v1.2.3", mustParseBuildInfo("v1.2.3", "", "").String());
}

// The expected text is built from GetInfo, so the test holds whether or not this build was given a
// tag, a commit or a date.
TEST_F(VersionDeathTest, ParseExitsWithTheBuildsOwnRecord) {
  const Info& info = GetInfo();
  std::string want =
      "quelt-zavazadira " + info.String() + "\nBuilt using " + std::string(Toolchain());
  // The zone is named explicitly to match the child's TZ=UTC; this process may have settled its
  // own local zone before SetUp changed the variable.
  if (!info.Date.IsZero()) want += " on " + info.Date.In(UTC()).Format(kLayout);
  want += ".\n";
  // Whatever the text: -version=false prints too.
  for (std::string_view text : {"true", "false"}) {
    EXPECT_EXIT((void)Flag("quelt-zavazadira").Parse(text), ExitedWithCode(0), testing::Eq(want));
  }
}

// Runs a command through the shell; nullopt when it fails.
std::optional<std::string> run(const std::string& command) {
  // Only standard output is captured. Error output is dropped, so a command that is expected to
  // fail leaves no noise in the test log.
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose gives the command's wait status, so a non-zero exit or a signal counts as failure and
  // the output read so far is discarded. It comes after the loop has drained the pipe, as closing
  // earlier could kill a command that is still writing.
  if (pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // A successful command without output gives an empty string, not nullopt; checks such as
  // ASSERT_TRUE(git("init -q")) depend on that difference.
  return out;
}

// Makes s a single shell word. Within single quotes only the quote itself is special, so each one
// closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// The numbers of a vX.Y.Z tag; nullopt for any other text.
std::optional<std::array<int64_t, 3>> tagNumbers(std::string_view tag) {
  // Stricter than parseGitDescribe, which also takes "V1.2.3", "1.2.3" and a suffix.
  if (!tag.starts_with('v')) return std::nullopt;
  tag.remove_prefix(1);
  std::array<int64_t, 3> numbers{};
  for (size_t i = 0; i < 3; i++) {
    size_t digits = 0;
    while (digits < tag.size() && tag[digits] >= '0' && tag[digits] <= '9') digits++;
    // At most 18 digits always fit into int64_t, so std::stoll cannot throw for a number that is
    // out of range.
    if (digits == 0 || digits > 18) return std::nullopt;
    numbers[i] = std::stoll(std::string(tag.substr(0, digits)));
    tag.remove_prefix(digits);
    // A dot must follow the first two numbers, and it is consumed before the next round. For
    // "v1.20.3" the rest goes from "1.20.3" to "20.3" to "3" to nothing.
    if (i < 2 && !tag.starts_with('.')) return std::nullopt;
    if (i < 2) tag.remove_prefix(1);
  }
  // Left-over text such as "-rc1" or ".4" means that this is not a plain version tag.
  if (!tag.empty()) return std::nullopt;
  return numbers;
}

// A file that cannot be opened gives an empty text, in which valueOf then finds nothing.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where the quoted value of the constant name starts and ends in a file of build texts.
std::pair<size_t, size_t> valueOf(const std::string& text, std::string_view name) {
  // The key takes in the opening quote, so the value starts right behind it. In gitCommit[] =
  // "ab12" the key is 15 characters long and the result is {15, 19}.
  const std::string key = std::string(name) + "[] = \"";
  const size_t start = text.find(key);
  if (start == std::string::npos) return {std::string::npos, std::string::npos};
  // The end is npos when the closing quote is absent too, so callers need to test only the end.
  // The value itself must not contain a quote.
  return {start + key.size(), text.find('"', start + key.size())};
}

// Runs git in one directory and returns its output, or nullopt when it fails. The arguments go to
// the shell unquoted, so callers must pass text that is already fit for it. The fixed settings let
// commits and annotated tags work on a machine without a configured identity or signing key.
class Git {
 public:
  explicit Git(std::string dir) : dir_(std::move(dir)) {}
  static bool Available() {
    const std::string git = QUELT_GIT_EXECUTABLE;
    // CMake's find_program leaves a value ending in "-NOTFOUND" when it finds nothing.
    return !git.empty() && git.find("NOTFOUND") == std::string::npos;
  }
  std::optional<std::string> operator()(const std::string& args) const {
    return run(shellQuote(QUELT_GIT_EXECUTABLE) + " -C " + shellQuote(dir_) +
               " -c user.name=test -c user.email=test@example.com -c commit.gpgSign=false"
               " -c tag.gpgSign=false " +
               args);
  }

 private:
  const std::string dir_;
};

// The texts of this build against the checkout it was built from. Run the test after building:
// a commit made since then fails it.
TEST(BuildTexts, MatchTheCheckout) {
  const std::string src = QUELT_SOURCE_DIR;
  Git git(src);
  std::optional<std::string> top;
  if (Git::Available()) top = git("rev-parse --show-toplevel");
  // The top of the checkout must be the source directory itself. Sources unpacked inside some
  // other repository would otherwise be compared with that repository's commit. Canonical paths
  // keep a symbolic link from looking like a difference.
  if (!top || std::filesystem::weakly_canonical(*top) != std::filesystem::weakly_canonical(src)) {
    // Checked before the skip, so a build that wrote a commit or a version without a checkout is
    // still reported as failed.
    EXPECT_STREQ("", gitCommit);
    EXPECT_STREQ("", gitDescribe);
    GTEST_SKIP() << src << " is not a git checkout (or git does not work here)";
  }
  const Info& info = GetInfo();

  const std::optional<std::string> head = git("rev-parse HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, gitCommit) << "HEAD moved since the build; build again";
  EXPECT_EQ(*head, info.GitCommit);

  auto [date, dateErr] = ParseRFC3339(buildDate);
  EXPECT_FALSE(dateErr) << buildDate;
  EXPECT_EQ(date, info.Date);
  EXPECT_FALSE(info.Date.IsZero());

  // The nearest tag reachable from HEAD. Without one git fails, the text is empty, and the branch
  // for the project's version below is taken.
  const std::string tag = git("describe --tags --abbrev=0").value_or("");
  if (auto numbers = tagNumbers(tag)) {
    // Both forms are accepted because the commit does not tell whether the tree was modified when
    // the build ran. The last check of this branch ties the suffix to GitDirty.
    EXPECT_THAT(std::string(gitDescribe), testing::AnyOf(tag, tag + "-dirty"));
    EXPECT_EQ((*numbers)[0], info.Major);
    EXPECT_EQ((*numbers)[1], info.Minor);
    EXPECT_EQ((*numbers)[2], info.Patch);
    EXPECT_EQ(std::string_view(gitDescribe).ends_with("-dirty"), info.GitDirty);
  } else {
    // The project's version (CMake's project(VERSION)).
    SCOPED_TRACE("no vX.Y.Z tag: \"" + tag + "\"");
    const std::string v = std::string("v") + QUELT_PROJECT_VERSION;
    EXPECT_THAT(std::string(gitDescribe), testing::AnyOf(v, v + "-dirty"));
    EXPECT_EQ(v, info.Version());
  }
}

// The script that writes the texts, run on a scratch repository.
class BuildInfoScript : public testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but TearDown still runs.
  // SOURCE_DATE_EPOCH is removed so that a value from the caller's environment cannot reach the
  // script.
  void SetUp() override {
    if (!Git::Available()) GTEST_SKIP() << "no git";
    unsetenv("SOURCE_DATE_EPOCH");
    std::string tmpl = (std::filesystem::temp_directory_path() / "version_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    // dir_ is set only once the directory exists.
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    dir_ = tmpl;
    repo_ = dir_ / "repo";
    std::filesystem::create_directory(repo_);
    // The output lies beside the repository, not in it: as an untracked file it would make the
    // tree count as dirty.
    output_ = dir_ / "build_texts.cc";
  }
  void TearDown() override {
    // dir_ is empty when SetUp skipped or could not create the directory, and then there is
    // nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs the script (given the project's version, when not empty) and returns the three texts
  // it wrote.
  std::array<std::string, 3> texts(const std::string& projectVersion = "") {
    // CMake wants the -D definitions before -P. The project's version is inserted unquoted, so it
    // must be a plain word such as 0.4.1.
    const std::string command =
        shellQuote(QUELT_CMAKE_COMMAND) + " -DSOURCE_DIR=" + shellQuote(repo_.string()) +
        " -DOUTPUT=" + shellQuote(output_.string()) +
        " -DGIT_EXECUTABLE=" + shellQuote(QUELT_GIT_EXECUTABLE) +
        (projectVersion.empty() ? "" : " -DPROJECT_VERSION=" + projectVersion) + " -P " +
        shellQuote(std::string(QUELT_SOURCE_DIR) + "/cmake/build_info.cmake");
    // Failures are recorded without stopping, because the fatal ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(run(command)) << command;
    const std::string text = readFile(output_);
    std::array<std::string, 3> values;
    // This order is the one in which callers unpack the result: describe, commit, date.
    const char* names[] = {"gitDescribe", "gitCommit", "buildDate"};
    for (size_t i = 0; i < 3; i++) {
      auto [start, end] = valueOf(text, names[i]);
      if (end == std::string::npos) {
        ADD_FAILURE() << "no " << names[i] << " in " << text;
        return {};
      }
      values[i] = text.substr(start, end - start);
    }
    return values;
  }

  std::filesystem::path dir_, repo_, output_;
};

TEST_F(BuildInfoScript, Texts) {
  // Not a checkout: nothing.
  EXPECT_EQ((std::array<std::string, 3>{"", "", ""}), texts());

  Git git(repo_.string());
  ASSERT_TRUE(git("init -q"));
  ASSERT_TRUE(git("commit -q --allow-empty -m first"));
  // The "?" can equal no commit hash, so a failing git shows up as a mismatch.
  const std::string head = git("rev-parse HEAD").value_or("?");

  // A checkout without a tag: the commit and the date.
  auto [describe, commit, date] = texts();
  EXPECT_EQ("", describe);
  EXPECT_EQ(head, commit);
  // Feeds the script's output to the parser that the program runs at start-up, so the two cannot
  // drift apart unnoticed.
  auto [parsed, err] = parseBuildInfo(describe, commit, date);
  EXPECT_FALSE(err);
  EXPECT_FALSE(parsed.Date.IsZero());

  // Without a tag, the project's version stands in for it.
  EXPECT_EQ("v0.4.1", texts("0.4.1")[0]);
  // An untracked file alone is enough for "-dirty". The temporary stream closes at the end of the
  // statement, so the file is complete before the script runs.
  std::ofstream(repo_ / "new-file") << "x";
  EXPECT_EQ("v0.4.1-dirty", texts("0.4.1")[0]);
  std::filesystem::remove(repo_ / "new-file");

  ASSERT_TRUE(git("tag v1.20.3"));
  EXPECT_EQ("v1.20.3", texts()[0]);
  // A version tag takes precedence over the project's version.
  EXPECT_EQ("v1.20.3", texts("0.4.1")[0]);
  std::ofstream(repo_ / "new-file") << "x";
  EXPECT_EQ("v1.20.3-dirty", texts()[0]);
  std::filesystem::remove(repo_ / "new-file");

  ASSERT_TRUE(git("commit -q --allow-empty -m second"));
  // The nearest tag is now release-2, which is no version. The describe text must come out empty,
  // without falling back to v1.20.3 on the commit before.
  ASSERT_TRUE(git("tag -a -m release release-2"));
  auto [noTag, second, _] = texts();
  EXPECT_EQ("", noTag);
  EXPECT_EQ(git("rev-parse HEAD").value_or("?"), second);
}

TEST_F(BuildInfoScript, KeepsTheFileWhileTheTreeIsUnchanged) {
  Git git(repo_.string());
  ASSERT_TRUE(git("init -q"));
  ASSERT_TRUE(git("commit -q --allow-empty -m first"));
  (void)texts();

  // An earlier build time, and an old modification time that shows whether the file is written.
  std::string text = readFile(output_);
  auto [start, end] = valueOf(text, "buildDate");
  ASSERT_NE(std::string::npos, end) << text;
  // A date that no current run could produce: if it is still there after the next run, the script
  // kept the file.
  text.replace(start, end - start, "2001-02-03T04:05:06Z");
  std::ofstream(output_) << text;
  // An hour back, so that a rewrite shows even on a file system with coarse timestamps. It is set
  // after the edit above, which itself renews the modification time.
  const auto old = std::filesystem::last_write_time(output_) - std::chrono::hours(1);
  std::filesystem::last_write_time(output_, old);

  EXPECT_EQ("2001-02-03T04:05:06Z", texts()[2]);
  EXPECT_EQ(old, std::filesystem::last_write_time(output_));

  // A new commit changes the commit text, so the file must now be written again, with a new build
  // time.
  ASSERT_TRUE(git("commit -q --allow-empty -m second"));
  auto [describe, commit, date] = texts();
  EXPECT_EQ(git("rev-parse HEAD").value_or("?"), commit);
  EXPECT_NE("2001-02-03T04:05:06Z", date);
  EXPECT_NE(old, std::filesystem::last_write_time(output_));
}

}  // namespace
}  // namespace quelt::version
