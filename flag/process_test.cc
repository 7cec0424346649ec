// The parser and the usage text as a program sees them: each case runs a copy of this test
// program that registers a few sets and parses the arguments under test, and checks its
// standard error and exit status.

#include "platform/base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flag/flag.h"
#include "platform/base/fmt.h"

extern char** environ;

namespace quelt::flag {
namespace {

// In the copy that plays the program: which program, and its arguments separated by kArgSep.
constexpr char kRole[] = "QUELT_FLAG_TEST_ROLE";
constexpr char kArgs[] = "QUELT_FLAG_TEST_ARGS";
// A flag name the grammar program adds to its second set as well (a duplicate).
constexpr char kDuplicate[] = "QUELT_FLAG_TEST_DUPLICATE";
constexpr char kArgSep = '\x1f';

void writeStderr(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stderr); }

// A version flag as a program has it: boolean, with an alternative name; prints and exits.
class versionFlag final : public Flag, public alternativeNamer, public isBooleaner {
 public:
  std::string Description() const override { return "Display the version information and exit"; }
  std::string Name() const override { return "V"; }
  Error Parse(std::string_view) override {
    writeStderr("demo v1.2.3\n");
    Exit(0);
  }
  std::string Usage() const override { return ""; }
  std::string AlternativeName() const override { return "version"; }
  bool IsBoolean() const override { return true; }
};

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Flags of every type in the standard set, and a second set that refuses x=invalid. On success
// it reports every value on standard error.
[[noreturn]] void grammarProgram() {
  static address::Address addr;
  static bool logToStderr;
  static int64_t maxBufferSize;
  static std::string name, x;
  static quelt::Duration flushInterval;
  Add({Address("address", &addr, {}, "The address", ""),
       Bool("log-to-stderr", &logToStderr, false, "Log to standard error", ""),
       Int("max-buffer-size", &maxBufferSize, 0, "The buffer size", ""),
       String("name", &name, "", "The name", ""),
       Duration("flush-interval", &flushInterval, kSecond, "The flush interval", ""),
       std::make_shared<versionFlag>()});
  auto extra = NewBasicSet("Extra", {String("x", &x, "", "The x value", "")});
  if (const char* dup = std::getenv(kDuplicate))
    extra->Add({Bool(dup, &logToStderr, false, "", "")});
  extra->SetValidate([] { return x == "invalid" ? errors::New("x is invalid") : Error(); });
  AddSet(extra);

  Parse();
  writeStderr(
      Sprintf("address=%s log-to-stderr=%v max-buffer-size=%d name=%s flush-interval=%s x=%s "
              "remaining=[%s] again=%s\n",
              addr.String(), logToStderr, maxBufferSize, name, flushInterval.String(), x,
              join(RemainingArgs()), ParseWithErr()));
  Exit(0);
}

// The standard set with only the help and the version flag.
[[noreturn]] void versionTableProgram() {
  Add({std::make_shared<versionFlag>()});
  Parse();
  Exit(0);
}

// A set whose only flag has a one-letter name.
[[noreturn]] void loneFlagProgram() {
  static std::string a;
  AddSet(NewBasicSet("Lone", {String("a", &a, "", "A flag", "")}));
  Parse();
  Exit(0);
}

// Every part of the usage text: a global header with two "Usage:" lines, a named standard set
// with a wrapped usage paragraph, a set without flags, and an unnamed set with flags in mixed
// case, a word longer than any line and a footer with line breaks of its own.
[[noreturn]] void layoutProgram() {
  static std::string a;
  static int64_t alpha;
  static bool beta;
  static quelt::Duration zeta;
  std::string words;
  for (int i = 0; i < 20; i++) words += i == 0 ? "word" : " word";
  SetGlobalHeader("Usage: X\n\nUsage: y");
  SetName("Main options");
  Add({String("a", &a, "", "The a flag", words)});
  auto keyPair = NewBasicSet("Key pair");
  keyPair->SetUsageHeader("The key pair is read from the environment.");
  AddSet(keyPair);
  auto unnamed =
      NewBasicSet("", {Duration("Zeta", &zeta, kSecond, "Zeta", ""),
                       Bool("beta", &beta, false, "Beta", "see " + std::string(90, 'x') + " end"),
                       Int("alpha", &alpha, 0, "Alpha", "")});
  unnamed->SetUsageFooter("first line\nsecond line");
  AddSet(unnamed);
  Parse();
  Exit(0);
}

// Runs the program named by kRole when this process is that copy; returns otherwise.
void maybeRunChild() {
  const char* role = std::getenv(kRole);
  if (role == nullptr) return;
  // The arguments under test replace this copy's own, which only select the test.
  static std::vector<std::string> args{Args().at(0)};
  std::string_view rest = std::getenv(kArgs) ? std::getenv(kArgs) : "";
  while (!rest.empty()) {
    size_t end = rest.find(kArgSep);
    args.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  static std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Init(static_cast<int>(args.size()), argv.data());

  std::string_view r(role);
  if (r == "grammar") grammarProgram();
  if (r == "versionTable") versionTableProgram();
  if (r == "lone") loneFlagProgram();
  if (r == "layout") layoutProgram();
  writeStderr("unknown role\n");
  Exit(3);
}

struct outcome {
  int status = -1;  // the exit status; -1 when the program did not exit normally
  std::string stderrText;
};

// How the copy's standard streams are connected. By default standard input and output are
// /dev/null and standard error is a pipe.
struct streams {
  // The width of the pseudo-terminal that the streams below may be put on.
  int columns = 0;
  bool stdinTerminal = false;
  bool stderrTerminal = false;
  // Standard output goes to a pseudo-terminal of its own.
  bool stdoutTerminal = false;
};

// Standard input, output and error all on terminals of this width.
constexpr streams kAllTerminals(int columns) { return {columns, true, true, true}; }

void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// A pseudo-terminal of the given width that passes output bytes through unchanged (no CR
// added before LF).
bool openTerminal(int& master, int& slave, int columns) {
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = static_cast<unsigned short>(columns);
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return false;
  termios tio{};
  ::tcgetattr(slave, &tio);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &tio);
  closeOnExec(master);
  closeOnExec(slave);
  return true;
}

// Runs a copy of this program as role with args (and the extra environment entries), reads its
// standard error to the end and waits for it.
outcome run(const std::string& role, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}, streams io = {}) {
  outcome result;
  std::string joined;
  for (size_t i = 0; i < args.size(); i++) joined += (i ? std::string(1, kArgSep) : "") + args[i];

  // Entries of env replace those of this process's environment; a name without "=" removes one.
  std::vector<std::string> mine{std::string(kRole) + "=" + role, std::string(kArgs) + "=" + joined};
  mine.insert(mine.end(), env.begin(), env.end());
  auto key = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; e++) {
    bool replaced = false;
    for (const auto& m : mine) replaced = replaced || key(*e) == key(m);
    if (!replaced) envStrings.emplace_back(*e);
  }
  for (const auto& m : mine) {
    if (m.find('=') != std::string::npos) envStrings.push_back(m);
  }
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string exe = "/proc/self/exe";
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char* argv[] = {exe.data(), filter.data(), nullptr};

  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int termMaster = -1, termSlave = -1, outMaster = -1, outSlave = -1, pipeRead = -1, pipeWrite = -1;
  bool ok = devNull >= 0;
  if (io.stdinTerminal || io.stderrTerminal)
    ok = ok && openTerminal(termMaster, termSlave, io.columns);
  if (io.stdoutTerminal) ok = ok && openTerminal(outMaster, outSlave, io.columns);
  if (!io.stderrTerminal) {
    int p[2];
    ok = ok && ::pipe2(p, O_CLOEXEC) == 0;
    pipeRead = p[0];
    pipeWrite = p[1];
  }
  int inFd = io.stdinTerminal ? termSlave : devNull;
  int outFd = io.stdoutTerminal ? outSlave : devNull;
  int errFd = io.stderrTerminal ? termSlave : pipeWrite;
  int readEnd = io.stderrTerminal ? termMaster : pipeRead;
  pid_t pid = -1;
  if (ok) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  for (int fd : {devNull, termSlave, outSlave, pipeWrite}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid > 0) {
    // Until end of file (a pipe) or EIO (a terminal whose last user has gone).
    for (;;) {
      pollfd pfd{readEnd, POLLIN, 0};
      if (::poll(&pfd, 1, 30000) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(readEnd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.stderrText.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  for (int fd : {termMaster, outMaster, pipeRead}) {
    if (fd >= 0) ::close(fd);
  }
  return result;
}

std::string parseError(const std::string& message, const std::string& usage) {
  return "Error parsing command-line flags: " + message + "\n\nUsage:\n\n" + usage;
}

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

std::string report(std::string_view fields) {
  return std::string(fields) + " again=parse called twice\n";
}

constexpr char kDefaults[] =
    "address= log-to-stderr=false max-buffer-size=0 name= flush-interval=1s x=";

constexpr char kGrammarUsage[] =
    "  -address          The address (default: \"\")\n"
    "  -flush-interval   The flush interval (default: 1s)\n"
    "  -h, -help         Display this usage message and exit\n"
    "  -log-to-stderr    Log to standard error (default: false)\n"
    "  -max-buffer-size  The buffer size (default: 0)\n"
    "  -name             The name (default: \"\")\n"
    "  -V, -version      Display the version information and exit\n"
    "\n"
    "Extra\n"
    "  -x        The x value (default: \"\")\n"
    "\n";

TEST(Parse, GrammarStatusAndStandardError) {
  maybeRunChild();

  outcome help = run("grammar", {"-h"});
  ASSERT_EQ(0, help.status) << help.stderrText;
  ASSERT_EQ(kGrammarUsage, help.stderrText);
  const std::string usage = help.stderrText;

  const std::string addressSet =
      "address=localhost:1 log-to-stderr=false max-buffer-size=0 name= flush-interval=1s x=";
  struct testCase {
    std::vector<std::string> args;
    int status;
    std::string stderrText;
  } cases[] = {
      // One or two dashes, with "=" or the next argument.
      {{"--address=localhost:1"}, 0, report(addressSet + " remaining=[]")},
      {{"-address", "localhost:1"}, 0, report(addressSet + " remaining=[]")},
      {{"-address=localhost:1"}, 0, report(addressSet + " remaining=[]")},
      {{"--name", "n", "-x=y", "--flush-interval=1m30s", "--max-buffer-size", "-7"},
       0,
       report("address= log-to-stderr=false max-buffer-size=-7 name=n flush-interval=1m30s x=y "
              "remaining=[]")},
      {{"-name=a=b"},
       0,
       report("address= log-to-stderr=false max-buffer-size=0 name=a=b "
              "flush-interval=1s x= remaining=[]")},
      {{"-name="}, 0, report(std::string(kDefaults) + " remaining=[]")},
      // A value that is not there, or that looks like a flag.
      {{"-address"}, 1, parseError("flag needs an argument: -address", usage)},
      {{"-name", "-log-to-stderr"},
       0,
       report("address= log-to-stderr=false max-buffer-size=0 name=-log-to-stderr "
              "flush-interval=1s x= remaining=[]")},
      // Booleans never take the next argument.
      {{"-log-to-stderr", "false", "-name=n"},
       0,
       report("address= log-to-stderr=true max-buffer-size=0 name= flush-interval=1s x= "
              "remaining=[false -name=n]")},
      {{"-log-to-stderr", "-log-to-stderr=false"},
       0,
       report(std::string(kDefaults) + " remaining=[]")},
      {{"-log-to-stderr=false", "--log-to-stderr"},
       0,
       report("address= log-to-stderr=true max-buffer-size=0 name= flush-interval=1s x= "
              "remaining=[]")},
      // The first argument that is not a flag ends the reading.
      {{"-", "-address=localhost:1"},
       0,
       report(std::string(kDefaults) + " remaining=[- -address=localhost:1]")},
      {{"plain", "-x"}, 0, report(std::string(kDefaults) + " remaining=[plain -x]")},
      {{"-x=y", "plain", "-name=n"},
       0,
       report("address= log-to-stderr=false max-buffer-size=0 name= flush-interval=1s x=y "
              "remaining=[plain -name=n]")},
      // Bad syntax.
      {{"--"}, 1, parseError("bad flag syntax: --", usage)},
      {{"---x"}, 1, parseError("bad flag syntax: ---x", usage)},
      {{"-=x"}, 1, parseError("bad flag syntax: -=x", usage)},
      // Names that are not defined, always shown with one dash.
      {{"-undefined"}, 1, parseError("flag provided but not defined: -undefined", usage)},
      {{"--undefined=1"}, 1, parseError("flag provided but not defined: -undefined", usage)},
      {{"-hx"}, 1, parseError("flag provided but not defined: -hx", usage)},
      // Help, whatever follows "=", and in argument order.
      {{"--help"}, 0, usage},
      {{"-help=no"}, 0, usage},
      {{"-h=1"}, 0, usage},
      {{"-h", "-undefined"}, 0, usage},
      {{"-undefined", "-h"}, 1, parseError("flag provided but not defined: -undefined", usage)},
      // A repeated flag: only the last value is parsed.
      {{"-max-buffer-size=abc", "-max-buffer-size=5"},
       0,
       report("address= log-to-stderr=false max-buffer-size=5 name= flush-interval=1s x= "
              "remaining=[]")},
      // Refused values and a refusing set.
      {{"-max-buffer-size=abc"},
       1,
       parseError("max-buffer-size: strconv.Atoi: parsing \"abc\": invalid syntax", usage)},
      {{"--flush-interval", "soon"},
       1,
       parseError("flush-interval: time: invalid duration \"soon\"", usage)},
      {{"-address=ws://host"}, 1, parseError("address: a websocket must have a path", usage)},
      // The usage text shows the values applied before the set refused.
      {{"-x=invalid"},
       1,
       parseError("x is invalid",
                  replaced(usage, "value (default: \"\")", "value (default: \"invalid\")"))},
      // The version flag ends the process while values are applied, before any set validates.
      {{"-V", "false"}, 0, "demo v1.2.3\n"},
      {{"-x=invalid", "-version=false"}, 0, "demo v1.2.3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("args: " + join(c.args));
    outcome got = run("grammar", c.args);
    EXPECT_EQ(c.status, got.status);
    EXPECT_EQ(c.stderrText, got.stderrText);
  }
}

TEST(Parse, DuplicateNamesFailBeforeReading) {
  maybeRunChild();
  for (std::string name : {"h", "help", "address", "version"}) {
    SCOPED_TRACE(name);
    outcome got = run("grammar", {"-x=y"}, {std::string(kDuplicate) + "=" + name});
    EXPECT_EQ(1, got.status);
    std::string prefix =
        "Error parsing command-line flags: duplicate flag: " + name + "\n\nUsage:\n\n";
    EXPECT_EQ(prefix, got.stderrText.substr(0, prefix.size())) << got.stderrText;
  }
}

TEST(Usage, TableColumns) {
  maybeRunChild();
  outcome got = run("versionTable", {"-h"});
  EXPECT_EQ(0, got.status);
  EXPECT_EQ(
      "  -h, -help     Display this usage message and exit\n"
      "  -V, -version  Display the version information and exit\n"
      "\n",
      got.stderrText);

  got = run("lone", {"-help"});
  EXPECT_EQ(0, got.status);
  EXPECT_EQ(
      "  -h, -help  Display this usage message and exit\n"
      "\n"
      "Lone\n"
      "  -a        A flag (default: \"\")\n"
      "\n",
      got.stderrText);
}

// The layout program's text at a width of the given number of columns; bold wraps the bold
// parts in escape sequences.
std::string layoutText(int columns, bool bold) {
  auto b = [bold](const std::string& s) { return bold ? "\x1b[1m" + s + "\x1b[0m" : s; };
  // Twenty times "word", as many on a line as fit.
  std::string paragraph;
  int perLine = (columns + 1) / 5;
  for (int i = 0; i < 20; i++) paragraph += i == 0 ? "word" : i % perLine == 0 ? "\nword" : " word";
  return "Usage: X\n\n" + b("Usage") + ": y\n\n" + b("Main options") +
         "\n"
         "  -a         The a flag (default: \"\")\n"
         "  -h, -help  Display this usage message and exit\n"
         "\n" +
         paragraph + "\n\n" + b("Key pair") +
         "\n"
         "The key pair is read from the environment.\n\n"
         "  -alpha    Alpha (default: 0)\n"
         "  -beta     Beta (default: false)\n"
         "  -Zeta     Zeta (default: 1s)\n"
         "\n"
         "see\n" +
         std::string(90, 'x') +
         "\nend\n\n"
         "first line\nsecond line\n\n";
}

TEST(Usage, LayoutWrappingAndBold) {
  maybeRunChild();
  struct testCase {
    std::string name;
    std::vector<std::string> env;
    streams io;
    int columns;
    bool bold;
  } cases[] = {
      {"no terminal", {"TERM=xterm"}, {}, 80, false},
      {"terminals", {"TERM=xterm"}, kAllTerminals(50), 50, true},
      {"terminals without TERM", {"TERM"}, kAllTerminals(60), 60, true},
      {"terminals with TERM=dumb", {"TERM=dumb"}, kAllTerminals(50), 50, false},
      // The width is that of standard input, bold depends on standard output.
      {"standard output redirected", {"TERM=xterm"}, {50, true, true, false}, 50, false},
      {"only standard input a terminal", {"TERM=xterm"}, {50, true, false, false}, 50, false},
      {"only standard error a terminal", {"TERM=xterm"}, {50, false, true, false}, 80, false},
      {"only standard output a terminal", {"TERM=xterm"}, {50, false, false, true}, 80, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcome got = run("layout", {"-h"}, c.env, c.io);
    EXPECT_EQ(0, got.status);
    EXPECT_EQ(layoutText(c.columns, c.bold), got.stderrText);
  }
}

}  // namespace
}  // namespace quelt::flag
