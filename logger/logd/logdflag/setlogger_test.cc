// The process logger and the default configuration as the daemon leaves them after its command
// line: each case runs a copy of this test program that parses the arguments under test with a
// LogSet registered, calls SetLogger and checks the process-wide state it is left with.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/cleanup.h"
#include "flag/flag.h"
#include "grpcutil/grpcutil.h"
#include "log/log.h"
#include "logger/logd/internal/logdrpc/logd_pb.h"
#include "logger/logd/logdflag/logdflag.h"
#include "logger/logger.h"
#include "platform/base/process.h"
#include "platform/grpc/server.h"
#include "platform/grpc/testing/certs.h"
#include "platform/net/net.h"

extern char** environ;

namespace quelt::logdflag {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kLogName[] = "quelt-zavazadira";

// Set in the copy: its command-line arguments, separated by kArgSep.
constexpr char kArgs[] = "QUELT_LOGDFLAG_TEST_ARGS";
constexpr char kArgSep = '\x1f';

bool inChild() { return std::getenv(kArgs) != nullptr; }

// The copy's arguments, as the copy's Init was given them.
std::vector<std::string> childArgs() {
  std::vector<std::string> args;
  std::string_view rest = std::getenv(kArgs);
  while (!rest.empty()) {
    size_t end = rest.find(kArgSep);
    args.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  return args;
}

// In the copy: the arguments under test, and then more, become the process's own, a LogSet is
// registered and the command line is parsed.
LogSet parseCommandLine(const std::vector<std::string>& more = {}) {
  static std::vector<std::string> args{Args().at(0)};
  for (auto& a : childArgs()) args.push_back(a);
  for (auto& a : more) args.push_back(a);
  static std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Init(static_cast<int>(args.size()), argv.data());

  LogSet set = LogSet::NewLogSet();
  flag::AddSet(std::make_shared<LogSet>(set));
  Error err = flag::ParseWithErr();
  EXPECT_FALSE(err) << err;
  return set;
}

struct outcome {
  int status = -1;     // the exit status; -1 when the copy did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs the current test in a copy of this program with args as its command line.
outcome runChild(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); i++) joined += (i ? std::string(1, kArgSep) : "") + args[i];
  std::vector<std::string> envStrings{std::string(kArgs) + "=" + joined};
  for (char** e = environ; *e; e++) envStrings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string exe = "/proc/self/exe";
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char* argv[] = {exe.data(), filter.data(), nullptr};

  outcome result;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return result;
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devNull, 0);
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  posix_spawn_file_actions_adddup2(&actions, p[1], 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(devNull);
  ::close(p[1]);
  if (pid > 0) {
    for (;;) {
      pollfd pfd{p[0], POLLIN, 0};
      if (::poll(&pfd, 1, 120000) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  ::close(p[0]);
  return result;
}

// Whether text holds line as one whole line.
bool hasLine(const std::string& text, std::string_view line) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start) == line) return true;
    start = end + 1;
  }
  return false;
}

// A loopback port that is bound but never listens: connecting to it is refused.
class refusingPort {
 public:
  refusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len));
    port_ = ntohs(a.sin_port);
  }
  ~refusingPort() { ::close(fd_); }
  refusingPort(const refusingPort&) = delete;
  refusingPort& operator=(const refusingPort&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The value given with -log-address in the copy's arguments.
std::string givenAddress() {
  for (const auto& a : childArgs()) {
    if (a.rfind("-log-address=", 0) == 0) return a.substr(sizeof("-log-address=") - 1);
  }
  return "";
}

// The log-server logger installed by SetLogger: a Logger named after the process and the log,
// whose buffer the default clean-up group closes.
void expectServerLogger(const std::shared_ptr<log::Interface>& l) {
  auto server = std::dynamic_pointer_cast<logger::Logger>(l);
  ASSERT_TRUE(server);
  EXPECT_EQ(DefaultIdentifier(), server->Identifier());
  EXPECT_EQ(kLogName, server->LogName());
  EXPECT_FALSE(cleanup::Run());
  EXPECT_EQ("connection closed", server->PrintfContext(Background(), "after close").Message());
}

TEST(SetLogger, ToStderrAlone) {
  if (inChild()) {
    LogSet set = parseCommandLine();
    EXPECT_FALSE(set.SetLogger(Background(), kLogName, ""));
    EXPECT_EQ(log::Stderr(), log::Log());
    log::Log()->Printf("to stderr %d", 1);
    return;
  }
  outcome got = runChild({"-log-to-stderr"});
  EXPECT_EQ(0, got.status) << got.output;
  EXPECT_TRUE(hasLine(got.output, "to stderr 1")) << got.output;
}

TEST(SetLogger, ToUnreachableServerAlone) {
  if (inChild()) {
    LogSet set = parseCommandLine();
    EXPECT_FALSE(set.SetLogger(Background(), kLogName, ""));
    // The address of the command line is the process default from now on.
    EXPECT_EQ(givenAddress(), logd::DefaultConfig()->Address.String());
    expectServerLogger(log::Log());
    return;
  }
  refusingPort server;
  outcome got = runChild({"-log-to-server", "-log-address=" + server.Address()});
  EXPECT_EQ(0, got.status) << got.output;
}

// A log server on a loopback port with the test certificates, keeping what it receives.
class logServer {
 public:
  logServer() {
    const auto& certs = grpctest::LocalhostCerts();
    auto [creds, err] = grpcutil::NewServerTLS(certs.chainPem, certs.keyPem);
    EXPECT_FALSE(err) << err;
    server_ = std::make_unique<grpc::Server>(std::vector<grpc::ServerOption>{grpc::Creds(creds)});
    grpc::ServiceDesc desc{"logd.Logger", {}, {}};
    desc.methods.push_back(grpc::UnaryMethod<::logd::Message, google::protobuf::Empty>(
        "LogMessage",
        [this](const Context&, const ::logd::Message& m, google::protobuf::Empty&) -> Error {
          std::lock_guard lock(m_);
          received_.push_back(m);
          return {};
        }));
    server_->RegisterService(desc);
    auto [lis, lerr] = net::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(lerr) << lerr;
    auto [hostPort, serr] = net::SplitHostPort(lis->Addr()->String());
    EXPECT_FALSE(serr) << serr;
    port_ = hostPort.second;
    serving_ = Thread([this, lis = lis] { (void)server_->Serve(lis); });
  }
  ~logServer() {
    server_->Stop();
    serving_.Join();
  }
  logServer(const logServer&) = delete;
  logServer& operator=(const logServer&) = delete;

  // Under the host name that its certificate names.
  std::string Address() const { return "localhost:" + port_; }
  std::vector<::logd::Message> Received() const {
    std::lock_guard lock(m_);
    return received_;
  }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::string port_;
  Thread serving_;
  mutable std::mutex m_;
  std::vector<::logd::Message> received_;  // guarded by m_
};

TEST(SetLogger, ToServerDeliversQueuedLinesAtCleanUp) {
  if (!inChild()) {
    outcome got = runChild({"-log-to-server"});
    EXPECT_EQ(0, got.status) << got.output;
    return;
  }
  logServer server;
  LogSet set = parseCommandLine({"-log-address=" + server.Address()});
  // The server's certificate authority comes from the caller, as the daemon's -ssl-cert-file.
  ASSERT_FALSE(set.SetLogger(Background(), kLogName, grpctest::LocalhostCerts().caPem));
  log::Log()->Printf("first %d", 1);
  log::Log()->Printf("second %s", "line");
  EXPECT_FALSE(cleanup::Run());

  auto got = server.Received();
  ASSERT_EQ(2u, got.size());
  const char* const want[] = {"first 1", "second line"};
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(DefaultIdentifier(), got[i].identifier());
    EXPECT_EQ(kLogName, got[i].log_name());
    EXPECT_EQ(want[i], got[i].log_message());
    EXPECT_EQ("", got[i].data());
  }
}

TEST(SetLogger, ToStderrAndServer) {
  if (inChild()) {
    LogSet set = parseCommandLine();
    EXPECT_FALSE(set.SetLogger(Background(), kLogName, ""));
    auto many = std::dynamic_pointer_cast<log::ToMany>(log::Log());
    ASSERT_TRUE(many);
    auto members = many->Loggers();
    ASSERT_EQ(2u, members.size());
    EXPECT_EQ(log::Stderr(), members[0]);
    expectServerLogger(members[1]);
    log::Log()->Printf("both %s", "ways");
    return;
  }
  refusingPort server;
  outcome got = runChild({"-log-to-stderr", "-log-to-server", "-log-address=" + server.Address()});
  EXPECT_EQ(0, got.status) << got.output;
  EXPECT_TRUE(hasLine(got.output, "both ways")) << got.output;
}

TEST(SetLogger, NeitherLeavesTheProcessLoggerDiscarding) {
  if (inChild()) {
    LogSet set = parseCommandLine();
    EXPECT_FALSE(set.SetLogger(Background(), kLogName, "CERT"));
    EXPECT_EQ(log::Discard(), log::Log());
    log::Log()->Printf("nowhere");
    auto def = logd::DefaultConfig();
    EXPECT_EQ("ws://loghost/log", def->Address.String());
    EXPECT_EQ("CERT", def->SSLCert);
    return;
  }
  outcome got = runChild({"-log-address=ws://loghost/log"});
  EXPECT_EQ(0, got.status) << got.output;
  EXPECT_THAT(got.output, Not(HasSubstr("nowhere")));
}

TEST(SetLogger, ClientErrorInstallsNothing) {
  if (inChild()) {
    auto noAddress = std::make_shared<logd::ClientConfig>();
    Error err = SetLogger(Background(), true, true, noAddress, kLogName);
    EXPECT_TRUE(errors::Is(err, logd::ErrNilConfiguration())) << err;
    EXPECT_EQ(log::Discard(), log::Log());
    return;
  }
  outcome got = runChild({});
  EXPECT_EQ(0, got.status) << got.output;
}

}  // namespace
}  // namespace quelt::logdflag
