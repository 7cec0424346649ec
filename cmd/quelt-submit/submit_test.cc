// quelt-submit as a user runs it: the program as a process, reading files and sending to the
// daemon, itself a process (listening on TCP or behind a WebSocket path), that stores the points
// in a real InfluxDB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/testing/daemon.h"
#include "metrics/influxdb/testing/server.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb.grpc.pb.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/time.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/grpcpp_peer.h"
#include "platform/net/net.h"
#include "platform/net/tls.h"
#include "platform/testing/closed_port.h"

namespace quelt::submit {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The folder is made by the static initialiser on the first call and then shared by the whole
// process, so two files written under the same name replace one another. The string is never
// deleted, which keeps the reference valid until exit.
std::string tempDir() {
  static const std::string* const dir = [] {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR counts only when it is set and not empty. mkdtemp replaces the six X characters in
    // place, so it needs the string's own buffer, and tmpl holds the real name afterwards.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quelt-submit-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) Panic("mkdtemp failed");
    return new std::string(tmpl);
  }();
  return *dir;
}

std::string writeFile(const std::string& name, const std::string& contents) {
  const std::string path = tempDir() + "/" + name;
  // The stream is a temporary that is destroyed at the end of this statement, so the contents are
  // flushed and the file closed before a caller hands the path to another process. An existing
  // file of that name is truncated.
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string, not an
// error, so a check on the text has to notice the difference.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file of its own in the test's folder for each call, named after what.
std::string newPath(const std::string& what) {
  // The counter starts at 1 (the first call for "stderr" gives "stderr-1") and has no lock, so
  // calls must come from one thread at a time.
  static int n = 0;
  return tempDir() + Sprintf("/%s-%d", what, ++n);
}

// Folds a wait status into one number the way shells do: exit(1) gives 1, and death by SIGKILL (9)
// gives 137. A crash therefore can't be taken for the tool's own exit status 0 or 1.
int exitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Blocks until the child ends. pid must be a child of this process that has not been waited for
// yet, because the loop repeats on every error, not just when a signal interrupts waitpid.
int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return exitStatus(status);
}

// The tool with args, without the variables that would change its defaults; the file actions
// are destroyed.
pid_t spawnTool(const std::vector<std::string>& args, posix_spawn_file_actions_t& actions,
                const std::vector<std::string>& env = {}) {
  // The named variables are kept out so that the developer's own settings can't change a result;
  // env then adds what a test wants, which may be one of the same names, as with QUELT_AUTH_TOKEN.
  const pid_t pid = daemontest::Spawn(
      QUELT_SUBMIT_BINARY, args,
      daemontest::Environment({"QUELT_METRICS_ADDRESS", "QUELT_SSL_CERT", "QUELT_AUTH_TOKEN"}, env),
      &actions);
  // The child has been spawned by now, so the actions are no longer needed. Callers only
  // initialise and fill them, and must not use or destroy them after this call.
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// What one finished run left behind: its status as exitStatus folds it, and all it wrote to
// standard error.
struct outcome {
  int status = -1;
  std::string err;
};

// Runs the tool to its end. Standard error goes to a file and not to a pipe: the tool can't block
// on a full pipe while nobody reads, and since a file is no terminal, no progress line mixes with
// the text that the tests match.
outcome runTool(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null",
                const std::vector<std::string>& env = {}) {
  const std::string errPath = newPath("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With the default /dev/null a run that reads standard input sees its end at once, and never
  // waits for the input of the test program itself.
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const pid_t pid = spawnTool(args, actions, env);
  outcome o;
  // The file is read only after the tool has ended, when all its output is in it.
  o.status = waitExit(pid);
  o.err = readFile(errPath);
  return o;
}

// The database of this test program in the InfluxDB of the fixture.
struct database {
  // The process id in the name keeps test programs running at the same time against one InfluxDB
  // out of each other's data. A failure panics, since no test that stores points could go on
  // without the database.
  database() {
    auto [s, err] = influxdbtest::Server();
    if (err) Panic(err.Message());
    server = s;
    name = Sprintf("submit_%d", Int(getpid()));
    if (Error cerr = influxdbtest::CreateDatabase(server, name)) Panic(cerr.Message());
  }
  influxdbtest::Instance server;
  std::string name;
};

// Built on first use, so a test that stores nothing, such as the one for command line errors,
// needs no InfluxDB. All tests of the process share this one database, which is why each uses
// measurement names of its own.
const database& db() {
  static const database* const d = new database();
  return *d;
}

// The rows of a query, each as compact JSON.
std::vector<std::string> rows(const std::string& q) {
  auto [series, err] = influxdbtest::QuerySeries(db().server, db().name, q);
  // A failed query marks the test as failed but does not stop it; the caller then compares
  // whatever rows came back.
  EXPECT_EQ(Error(), err) << q;
  std::vector<std::string> out;
  for (const auto& row : series.values) {
    std::string r;
    // Strings keep their JSON quotes and a missing value shows as null, so the text 7 (as "7") and
    // the number 7 stay distinct: a row of 1 and a b becomes 1 "a b".
    for (const auto& v : row) r += (r.empty() ? "" : " ") + v.Dump();
    out.push_back(r);
  }
  return out;
}

// The daemon as a process writing into the test's database, listening on a port of localhost
// the system picks, directly or behind ws://localhost:<port>/metrics. Its points reach InfluxDB
// for certain once Stop has returned 0.
class daemon {
 public:
  // Asks for port 0 and learns the real port from the file that the daemon writes its listen
  // address to. Construction does not fail the test by itself: the caller has to check Listening()
  // before using Args().
  explicit daemon(bool websocket) {
    const std::string doors = dir_.Path() + "/doors";
    process_ = std::make_unique<daemontest::Process>(
        QUELT_DAEMON_BINARY,
        std::vector<std::string>{
            "-address", websocket ? "ws://localhost:0/metrics" : "localhost:0", "-influxdb-address",
            Sprintf("%s:%d", db().server.host, db().server.port), "-influxdb-database", db().name,
            "-flush-interval", "100ms", "-log-to-stderr", "-listen-address-file", doors});
    // Port 0 stands for a daemon that reported no address; it is what makes Listening() false
    // below.
    const int port = daemontest::PortOf(process_->WaitDoors(doors)["address"]);
    address_ = Sprintf(websocket ? "ws://localhost:%d/metrics" : "localhost:%d", port);
    listening_ = port != 0;
  }

  // Whether the daemon started and listens (when not, Stderr() says why).
  bool Listening() const { return listening_; }

  // Interrupts the daemon, which writes what it holds to InfluxDB before it ends; its exit
  // status (-1 when it does not end within the limit).
  int Stop() {
    // A daemon that has already ended gets no signal, only its status is collected. Because
    // exitStatus maps death by a signal to 128 and above, 0 means that it ended normally after
    // writing its points.
    if (!process_->Exited()) process_->Signal(SIGINT);
    const auto status = process_->Wait();
    return status ? exitStatus(*status) : -1;
  }

  // What the daemon wrote to standard error (its log).
  std::string Stderr() const { return process_->Stderr(); }

  // The arguments that reach the daemon and trust its certificate.
  std::vector<std::string> Args(std::vector<std::string> more = {}) const {
    // Static, so the certificate file is written once and shared by every daemon of the process.
    static const std::string ca = writeFile("ca.pem", grpctest::LocalhostCerts().caPem);
    std::vector<std::string> args{"-address", address_, "-ssl-cert-file", ca};
    // The caller's arguments go last, so that input files given in more follow all the options.
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

 private:
  // Declared before process_ and so destroyed after it: the folder outlives the process that
  // writes into it.
  daemontest::TempDir dir_;  // the listen address file
  std::unique_ptr<daemontest::Process> process_;
  bool listening_ = false;
  std::string address_;
};

// Wall clock time, not the steady clock, because it is compared with timestamps stored in the
// database.
int64_t nowNanos() { return Time::Now().UnixNano(); }

TEST(QueltSubmit, StoresAFileOfMixedLinesAsWritten) {
  // Both transports write into the same database, so each gets its own measurement; otherwise the
  // second round would also find the points of the first.
  for (bool websocket : {false, true}) {
    const std::string m = websocket ? "mixed_ws" : "mixed_tcp";
    SCOPED_TRACE(m);
    daemon d(websocket);
    ASSERT_TRUE(d.Listening()) << d.Stderr();
    // Seven lines of text make four points: the comment and the empty line give none, and the
    // string containing a newline joins two lines into one point. The last point has no timestamp.
    const std::string file = writeFile(
        m + ".lp",
        Sprintf("# every kind of value, escapes, a string over two lines, a CR LF line end\n"
                "%s,host=a\\ b,region=eu\\,west f=1.5,n=-42i,u=7u,s=\"say \\\"hi\\\"\",b=true "
                "1600000000000000001\n"
                "\n"
                "%s,host=c f=3,n=9223372036854775807i,s=\"two\n"
                "lines \\\\ \",b=F 1600000000000000002\n"
                "   %s,host=d,region=x\\=y f=-0.001,u=9223372036854775807u 1600000000000000003\r\n"
                "%s,host=e b=t\n",
                m, m, m, m));
    const int64_t before = nowNanos();
    // Four points in batches of two need more than one call, so the result also shows that no
    // point is lost or doubled where one batch ends and the next begins.
    const outcome o = runTool(d.Args({"-batch", "2", file}));
    const int64_t after = nowNanos();
    ASSERT_EQ(0, o.status) << o.err;
    ASSERT_EQ(0, d.Stop()) << d.Stderr();
    // MatchesRegex has to match the whole text, so this also proves that the tool printed no error
    // and no progress line.
    EXPECT_THAT(o.err, MatchesRegex("4 points accepted in [0-9.]+m?s \\([0-9]+ points/s\\)\n"));

    // Unsigned values are stored as the writer writes them: as integers.
    EXPECT_THAT(rows("SHOW FIELD KEYS FROM " + m),
                ElementsAre("\"b\" \"boolean\"", "\"f\" \"float\"", "\"n\" \"integer\"",
                            "\"s\" \"string\"", "\"u\" \"integer\""));
    // Host e is left out because its time is not known in advance; it is checked on its own below.
    // A null marks a tag or field that the point did not have, such as region for host c.
    EXPECT_THAT(
        rows("SELECT time, b, f, host, n, region, s, u FROM " + m + " WHERE host <> 'e'"),
        ElementsAre("1600000000000000001 true 1.5 \"a b\" -42 \"eu,west\" \"say \\\"hi\\\"\" 7",
                    "1600000000000000002 false 3 \"c\" 9223372036854775807 null "
                    "\"two\\nlines \\\\ \" null",
                    "1600000000000000003 null -0.001 \"d\" null \"x=y\" null 9223372036854775807"));
    // The line without a timestamp is stamped with the time of sending.
    const auto stamped = rows("SELECT time, b FROM " + m + " WHERE host = 'e'");
    // Must be an assertion that stops the test, as the next line reads the first element.
    ASSERT_EQ(1u, stamped.size());
    // stoll stops at the first character that is no digit, so it takes the time and ignores the
    // value of b after the space.
    const int64_t t = std::stoll(stamped[0]);
    EXPECT_LE(before, t);
    EXPECT_GE(after, t);
  }
}

TEST(QueltSubmit, ReadsStandardInputWithAPrecision) {
  daemon d(false);
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  const std::string file =
      writeFile("precision.lp", "prec v=1i 1500000000\nprec v=2i 1500000001\n");
  // The path is passed as runTool's second parameter, which makes it standard input; the arguments
  // name no file. With precision s, 1500000000 is stored as 1500000000 times 10^9 nanoseconds.
  const outcome o = runTool(d.Args({"-precision", "s", "-compression", "gzip"}), file);
  ASSERT_EQ(0, o.status) << o.err;
  ASSERT_EQ(0, d.Stop()) << d.Stderr();
  EXPECT_THAT(rows("SELECT time, v FROM prec"),
              ElementsAre("1500000000000000000 1", "1500000001000000000 2"));
}

TEST(QueltSubmit, MalformedLineIsNamedAndNothingAfterItIsSent) {
  daemon d(false);
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  const std::string file =
      writeFile("malformed.lp", "bad v=1i 1\nbad v=2i 2\nbad v=three 3\nbad v=4i 4\n");
  const outcome o = runTool(d.Args({"-batch", "1", file}));
  EXPECT_EQ(1, o.status);
  EXPECT_THAT(o.err, HasSubstr("quelt-submit: line 3 of " + file +
                               ": field key \"v\": invalid field value \"three\"\n"));
  ASSERT_EQ(0, d.Stop()) << d.Stderr();
  EXPECT_THAT(rows("SELECT time, v FROM bad"), ElementsAre("1 1", "2 2"));
}

TEST(QueltSubmit, RefusedPointShowsTheServersMessage) {
  daemon d(false);
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  struct tc {
    std::string input;
    std::string message;
  };
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. In the second case
  // the time only overflows once converted: 10413792000000000 microseconds are
  // 10413792000000000000 nanoseconds, beyond the largest time of 9223372036854775806.
  const tc cases[] = {
      {"refused v=1i 1\nrefused v=9223372036854775808u 2\nrefused v=3i 3\n",
       "quelt-submit: error converting point format: unsigned value 9223372036854775808 of field "
       "v exceeds the largest integer 9223372036854775807\n"
       "quelt-submit: the failed call carried the points of lines 1 to 3 of "},
      {"refused v=1i 10413792000000000\n",
       "quelt-submit: error converting point format: time outside range -9223372036854775806 - "
       "9223372036854775806\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string file = writeFile("refused.lp", c.input);
    const outcome o = runTool(d.Args({"-precision", "us", file}));
    EXPECT_EQ(1, o.status);
    EXPECT_THAT(o.err, HasSubstr(c.message));
  }
  ASSERT_EQ(0, d.Stop()) << d.Stderr();
  // The point ahead of the refused one is stored although its call failed, and the one after it is
  // not. Its time of 1 microsecond reads back as 1000 nanoseconds.
  EXPECT_THAT(rows("SELECT time, v FROM refused"), ElementsAre("1000 1"));
}

TEST(QueltSubmit, LoadTestFlagsReportPointsPerSecond) {
  daemon d(false);
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  std::string input;
  // Every line has its own timestamp from 1 to 100, spread over seven series by i % 7, so no two
  // lines of the file describe the same point.
  for (int i = 1; i <= 100; ++i) input += Sprintf("load,i=%d v=%di %d\n", i % 7, i, i);
  const std::string file = writeFile("load.lp", input);
  // Up to six calls (2 connections of 3 streams) can run at once. The trailing "-" is standard
  // input, here /dev/null, so it adds no points.
  const outcome o =
      runTool(d.Args({"-conns", "2", "-streams", "3", "-repeat", "5", "-batch", "7", file, "-"}));
  ASSERT_EQ(0, o.status) << o.err;
  EXPECT_THAT(o.err, MatchesRegex("500 points accepted in [0-9.]+m?s \\([0-9]+ points/s\\)\n"));
  ASSERT_EQ(0, d.Stop()) << d.Stderr();
  // The 500 accepted points are the same 100 sent five times. InfluxDB overwrites a point that has
  // the same series and timestamp, so 100 remain; the leading 0 is the time it gives an aggregate
  // without a time range.
  EXPECT_THAT(rows("SELECT count(v) FROM load"), ElementsAre("0 100"));
}

// Reads the terminal's output until it holds want (true), the terminal closes or the limit
// passes (false).
bool readUntil(int master, std::string& out, std::string_view want) {
  // One limit for the whole call, on the steady clock, however many reads it takes. Text left in
  // out by an earlier call is searched too, before anything is read.
  const SteadyTime limit = AddDuration(RealClock().SteadyNow(), 60 * kSecond);
  while (out.find(want) == std::string::npos) {
    const Duration left = SubSteady(limit, RealClock().SteadyNow());
    if (left <= Duration()) return false;
    pollfd p{master, POLLIN, 0};
    // The added millisecond rounds up: with 0.4 ms left the timeout would otherwise be 0 and the
    // loop would spin. A timeout or an interrupted poll just goes back to the check of the limit.
    if (::poll(&p, 1, static_cast<int>(left.Milliseconds()) + 1) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    // On Linux, reading the master side fails once no process has the terminal open any more, so
    // an error here usually means that the tool has ended.
    if (n <= 0) return false;
    // The new bytes are added to all earlier ones before the next search, since want may arrive
    // split over two reads.
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(QueltSubmit, ShowsProgressOnATerminalWhenTheInputTakesMoreThanASecond) {
  daemon d(false);
  ASSERT_TRUE(d.Listening()) << d.Stderr();
  // The tool gets a pseudo terminal for its output, without which it shows no progress, and a pipe
  // as input, which lets the test decide when the input ends.
  int master, slave, in[2];
  ASSERT_EQ(0, ::openpty(&master, &slave, nullptr, nullptr, nullptr));
  ASSERT_EQ(0, ::pipe(in));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  // The child closes the originals after they have been copied to 0, 1 and 2. This matters most
  // for in[1]: if the child kept the write end of its own input open, it would never see the end
  // of that input.
  for (int fd : {master, slave, in[0], in[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  // With a batch of 1 each point fills a call by itself, so all three can be sent while the input
  // is still open.
  const pid_t pid = spawnTool(d.Args({"-batch", "1"}), actions);
  ::close(slave);
  ::close(in[0]);

  const std::string lines = "progress v=1i 1\nprogress v=2i 2\nprogress v=3i 3\n";
  // The text is far smaller than a pipe's buffer, so a single write takes all of it without
  // blocking.
  ASSERT_EQ(static_cast<ssize_t>(lines.size()), ::write(in[1], lines.data(), lines.size()));
  // The input stays open until the progress line shows the points sent so far.
  std::string out;
  // The carriage return and the escape sequence move to the start of the line and erase it, so
  // each report replaces the one before it on the screen.
  EXPECT_TRUE(readUntil(master, out, "\r\x1b[K3 points sent, ")) << out;
  ::close(in[1]);
  // Closing the write end above is what ends the tool's input; only then can the final report
  // come.
  EXPECT_TRUE(readUntil(master, out, " points/s)")) << out;
  EXPECT_EQ(0, waitExit(pid));
  ::close(master);
  EXPECT_EQ(0, d.Stop()) << d.Stderr();
  // The final report erases the progress line in the same way. Its time is in seconds, without the
  // ms that short runs may show, because a progress line appears only after the first second.
  EXPECT_THAT(out, ContainsRegex("\r\x1b\\[K3 points accepted in [0-9.]+s \\([0-9]+ points/s\\)"));
}

// The metrics service on the gRPC C++ server (an independent peer): it requires a client
// certificate issued by clientCA and the bearer token, and counts the points of the calls it
// accepts.
class authServer final : public ::metricsdb::Metricsdb::Service {
 public:
  // clientCA is the only root that client certificates are checked against. The server picks a
  // free port and is listening when the constructor returns.
  authServer(const std::string& clientCA, std::string token) : token_(std::move(token)) {
    grpctest::PrepareGrpcpp();
    const auto& certs = grpctest::LocalhostCerts();
    ::grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = clientCA;
    ssl.pem_key_cert_pairs.push_back({certs.keyPem, certs.chainPem});
    ::grpc::ServerBuilder builder;
    // port_ is filled in when the server starts, so Address() is meaningful only after
    // BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(ssl), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // Shutdown waits for running calls to finish. It has to happen here, before the members are
  // destroyed, because Submit uses token_ and points_ on the server's threads.
  ~authServer() override { server_->Shutdown(); }

  ::grpc::Status Submit(::grpc::ServerContext* ctx,
                        ::grpc::ServerReader<::metricsdb::Point>* reader,
                        google::protobuf::Empty*) override {
    // gRPC hands over metadata keys in lower case. The value is a view without a terminating zero,
    // so it is copied with its length for the comparison.
    auto [first, last] = ctx->client_metadata().equal_range("authorization");
    if (first == last ||
        std::string(first->second.data(), first->second.size()) != "Bearer " + token_) {
      // Returns before reading a single point, so a refused call leaves the count as it was.
      return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "invalid bearer token");
    }
    ::metricsdb::Point p;
    while (reader->Read(&p)) ++points_;
    return ::grpc::Status::OK;
  }

  std::string Address() const { return Sprintf("localhost:%d", port_); }
  int64_t Points() const { return points_.load(); }

 private:
  const std::string token_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  // Atomic because calls run on the server's threads while the test reads the count.
  std::atomic<int64_t> points_{0};
};

TEST(QueltSubmit, PresentsItsTokenAndClientCertificate) {
  const std::string dir = tempDir();
  const std::string key = dir + "/client.key", cert = dir + "/client.crt";
  const std::string other = dir + "/other";
  // Makes two unrelated self-signed certificates with the openssl program. The two commands are
  // joined by &&, so status 0 means that both pairs exist.
  ASSERT_EQ(0, std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                            "-nodes -days 2 -subj /CN=client -keyout " +
                            key + " -out " + cert +
                            " 2>/dev/null && openssl req -x509 -newkey ec -pkeyopt "
                            "ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=other -keyout " +
                            other + ".key -out " + other + ".crt 2>/dev/null")
                               .c_str()));
  const std::string token = "tok-0123456789abcdef";
  // The client's certificate is self-signed and therefore its own issuer, so it can serve as the
  // authority. The other certificate has no issuer that this server knows.
  authServer server(readFile(cert), token);
  const std::string ca = writeFile("server-ca.pem", grpctest::LocalhostCerts().caPem);
  const std::string points = writeFile("auth.lp", "m f=1 1\nm f=2 2\nm f=3 3\n");
  // The token sits behind a comment, an empty line and spaces, with another word after it, so the
  // case passes only if the tool skips the first lines, trims the spaces and ignores the rest.
  const std::string tokenFile = writeFile("token", "# for the test\n\n  " + token + "  \nnext\n");
  // The tool refuses a token file that others can read, so the mode must not depend on the umask.
  ASSERT_EQ(0, ::chmod(tokenFile.c_str(), 0600));
  const std::string wrongFile = writeFile("wrong-token", "not-the-token\n");
  ASSERT_EQ(0, ::chmod(wrongFile.c_str(), 0600));

  // gRPC C++ has no snappy.
  const std::vector<std::string> base{"-address", server.Address(), "-ssl-cert-file",
                                      ca,         "-compression",   "gzip"};
  const std::vector<std::string> withCert{"-ssl-client-cert-file", cert, "-ssl-client-key-file",
                                          key};
  const std::vector<std::string> otherCert{"-ssl-client-cert-file", other + ".crt",
                                           "-ssl-client-key-file", other + ".key"};
  struct tc {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;  // empty: the points were accepted
  };
  const tc cases[] = {
      {"token file", {"-auth-token-file", tokenFile}, {}, ""},
      {"token from the environment", {}, {"QUELT_AUTH_TOKEN=" + token}, ""},
      {"the flag wins", {"-auth-token-file", tokenFile}, {"QUELT_AUTH_TOKEN=wrong"}, ""},
      {"wrong token", {"-auth-token-file", wrongFile}, {}, "invalid bearer token"},
      {"no token", {}, {}, "invalid bearer token"},
  };
  // The server is shared by all cases, so this is a running total: 3, 6 and 9 after the accepted
  // runs, and still 9 after the refused ones.
  int64_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = base;
    args.insert(args.end(), withCert.begin(), withCert.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(points);
    const outcome o = runTool(args, "/dev/null", c.env);
    // Checked for every case, accepted or refused: the token must not show up in what the tool
    // prints.
    EXPECT_THAT(o.err, Not(HasSubstr(token)));
    if (c.err.empty()) {
      EXPECT_EQ(0, o.status) << o.err;
      accepted += 3;
    } else {
      EXPECT_EQ(1, o.status) << o.err;
      EXPECT_THAT(o.err, HasSubstr(c.err));
    }
    EXPECT_EQ(accepted, server.Points());
  }

  // Without a certificate, or with one of another authority, the handshake fails (gRPC C++
  // closes the connection after TLS 1.3's handshake, without an alert: the client cannot tell
  // this from a server at its connection cap, and tries again within its retry budget).
  for (const auto& certArgs : {std::vector<std::string>{}, otherCert}) {
    std::vector<std::string> args = base;
    args.insert(args.end(), certArgs.begin(), certArgs.end());
    // The token is the right one here, so only the certificate can be the reason for the failure.
    args.insert(args.end(), {"-auth-token-file", tokenFile, points});
    const outcome o = runTool(args);
    EXPECT_EQ(1, o.status) << o.err;
    EXPECT_THAT(o.err, HasSubstr("quelt-submit: unable to connect to tcp://" + server.Address() +
                                 "/: connection error: "));
    // The connection never came up, so the tool must not blame any lines of the input.
    EXPECT_THAT(o.err, Not(HasSubstr("the failed call carried")));
  }
  EXPECT_EQ(accepted, server.Points());
}

// A TLS server on a free loopback port with the localhost certificate, which counts the
// handshakes it saw.
class handshakeCounter {
 public:
  handshakeCounter() {
    auto [l, err] = net::ListenTCP("127.0.0.1:0");
    if (err) Panic(err.Message());
    listener_ = l;
    const auto& c = grpctest::LocalhostCerts();
    auto [cfg, cerr] = net::TLSServerConfig::New(c.chainPem, c.keyPem);
    if (cerr) Panic(cerr.Message());
    // The thread takes one connection at a time until Accept fails, which the destructor brings
    // about. Its own copy of cfg stays valid after the constructor has returned.
    accepting_ = Thread([this, cfg = cfg] {
      for (;;) {
        auto [conn, aerr] = listener_->Accept();
        if (aerr) return;
        // The marker connection of Handshakes() is recognised by its source port and not counted;
        // every other connection is.
        if (static_cast<const net::TCPAddr&>(*conn->RemoteAddr()).Port() == markerPort_.load()) {
          (void)conn->Close();
          std::lock_guard lock(mu_);
          markerSeen_ = true;
          cv_.notify_all();
          continue;
        }
        // Counted before the handshake runs, so one that the client breaks off counts as well.
        ++handshakes_;
        auto tls = net::TLSServer(conn, cfg);
        // The limit keeps a silent client from holding up the loop, and with it the marker queued
        // behind, for more than ten seconds.
        auto [ctx, cancel] = WithTimeout(Background(), 10 * kSecond);
        (void)tls->Handshake(ctx);
        cancel();
        (void)tls->Close();
      }
    });
  }
  ~handshakeCounter() {
    (void)listener_->Close();
    // Comes after closing the listener: that is what ends the loop, and joining first would wait
    // forever. The thread uses the other members, so it must be gone before they are.
    accepting_.Join();
  }
  std::string Address() const {
    return Sprintf("localhost:%d", static_cast<const net::TCPAddr&>(*listener_->Addr()).Port());
  }
  // The handshakes begun by every connection made before this call: a connection of our own
  // goes last into the accept queue, and the count is read once it is taken.
  // -1 when our connection is not taken within a minute.
  int Handshakes() {
    // Bound before it connects, so that its port is known before the server can take it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one, which getsockname then writes back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Panic("marker socket");
    }
    markerPort_ = ntohs(a.sin_port);
    // The same structure now becomes the destination: the loopback address stays and only the port
    // changes to the listener's.
    a.sin_port =
        htons(static_cast<uint16_t>(static_cast<const net::TCPAddr&>(*listener_->Addr()).Port()));
    // The kernel completes the connection as soon as it is queued, so this returns even while the
    // thread is still busy with an earlier handshake.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Panic("marker connect");
    std::unique_lock lock(mu_);
    // The condition is checked before waiting, so a marker taken before this line is not missed.
    const bool seen = cv_.wait_for(lock, std::chrono::minutes(1), [&] { return markerSeen_; });
    ::close(fd);
    return seen ? handshakes_.load() : -1;
  }

 private:
  std::shared_ptr<net::Listener> listener_;
  // -1 equals no real port, so until Handshakes() stores one, every connection counts as a
  // client's.
  std::atomic<int> markerPort_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool markerSeen_ = false;  // guarded by mu_
  std::atomic<int> handshakes_{0};
  Thread accepting_;
};

// What cannot pass ends the run at once: nothing listening (the dialer's brief retries), or a
// certificate that is not trusted (no retry at all), each said as it is.
TEST(QueltSubmit, FailsFastWhereNothingListensOrTheServerIsNotTrusted) {
  const std::string points = writeFile("fast.lp", "fast v=1i 1\n");
  const testnet::ClosedPort nobody;
  SteadyTime start = RealClock().SteadyNow();
  outcome o = runTool({"-address", nobody.Address(), points});
  const Duration refused = SubSteady(RealClock().SteadyNow(), start);
  EXPECT_EQ(1, o.status);
  // The error must be the very first output and the summary must follow it directly, so an extra
  // line between them, such as one per retry, would fail here.
  EXPECT_THAT(o.err, ::testing::StartsWith("quelt-submit: unable to connect to tcp://" +
                                           nobody.Address() + "/: dial tcp " + nobody.Address() +
                                           ": connect: connection refused\n0 points accepted in "))
      << o.err;

  handshakeCounter untrusted;
  start = RealClock().SteadyNow();
  o = runTool({"-address", untrusted.Address(), points});  // the system's roots only
  const Duration notTrusted = SubSteady(RealClock().SteadyNow(), start);
  EXPECT_EQ(1, o.status);
  EXPECT_THAT(o.err, HasSubstr("quelt-submit: unable to connect to tcp://" + untrusted.Address() +
                               "/: TLS handshake failed: tls: failed to verify certificate: "
                               "x509: certificate signed by unknown authority\n"));
  // Exactly one handshake proves that the tool did not try again after rejecting the certificate.
  EXPECT_EQ(1, untrusted.Handshakes());
  // Measured, not asserted at 2 s: a loaded machine running sanitizers must not fail the test.
  std::fprintf(stderr, "quelt-submit ended in %s (nothing listening), %s (not trusted)\n",
               refused.String().c_str(), notTrusted.String().c_str());
  // Ten seconds is generous for a slow machine, yet well below the default retry timeout of 30 s,
  // so a run that used up that time would fail.
  EXPECT_LT(refused, 10 * kSecond);
  EXPECT_LT(notTrusted, 10 * kSecond);
}

TEST(QueltSubmit, CommandLineErrors) {
  const std::string openToken = writeFile("open-token", "t\n");
  const std::string emptyToken = writeFile("empty-token", "# none\n");
  ASSERT_EQ(0, ::chmod(openToken.c_str(), 0644));
  // The empty file gets mode 0600 so that it passes the check of the mode and reaches the error
  // about the missing token.
  ASSERT_EQ(0, ::chmod(emptyToken.c_str(), 0600));
  struct tc {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Some values sit just past a limit: 1025 connections against 1024, and 100 times 41, which
  // makes 4100 calls against 4096 although each number alone is allowed. Address elements are
  // counted from 1, so the gap in a:1,,b:2 is element 2.
  const tc cases[] = {
      {{"-batch", "0"}, 1, "quelt-submit: invalid batch size (0)\n"},
      {{"-conns", "1025"}, 1, "quelt-submit: invalid number of connections (1025)\n"},
      {{"-streams", "0"}, 1, "quelt-submit: invalid number of streams (0)\n"},
      {{"-conns", "100", "-streams", "41"},
       1,
       "quelt-submit: too many calls at once (100 connections of 41 streams, at most 4096)\n"},
      {{"-repeat", "0"}, 1, "quelt-submit: invalid repeat count (0)\n"},
      {{"-retries", "-1"}, 1, "quelt-submit: invalid number of retries (-1)\n"},
      {{"-retry-timeout", "0s"}, 1, "quelt-submit: the retry timeout (0s) must be positive\n"},
      {{"-address", "a:1,,b:2"},
       1,
       "Error parsing command-line flags: address: element 2 is empty\n"},
      {{"-address", "a:1,b:0"},
       1,
       "Error parsing command-line flags: address: element 2 (b:0): the port number (0) must be "
       "between 1 and 65535\n"},
      {{"-compression", "lz4"},
       1,
       "quelt-submit: invalid compression (lz4): it must be snappy, gzip or none\n"},
      {{"-precision", "m"}, 1, "quelt-submit: invalid precision (m): it must be ns, us, ms or s\n"},
      {{"/nonexistent/points.lp"},
       1,
       "quelt-submit: unable to open /nonexistent/points.lp: No such file or directory\n"},
      {{"-ssl-cert-file", "/nonexistent.pem"},
       1,
       "quelt-submit: unable to read certificate file: "},
      {{"-ssl-client-cert-file", "/nonexistent.crt"},
       1,
       "quelt-submit: -ssl-client-cert-file and -ssl-client-key-file must be given together\n"},
      {{"-ssl-client-cert-file", "/nonexistent.crt", "-ssl-client-key-file", "/nonexistent.key"},
       1,
       "quelt-submit: unable to read the client certificate /nonexistent.crt: No such file or "
       "directory\n"},
      {{"-auth-token-file", openToken},
       1,
       "quelt-submit: " + openToken +
           ": token file must not be accessible by others, nor by the group "
           "unless root owns it and the group only reads (mode 0644)\n"},
      {{"-auth-token-file", emptyToken},
       1,
       "quelt-submit: " + emptyToken + ": token file holds no token\n"},
      {{"-nope"}, 1, "Error parsing command-line flags: flag provided but not defined: -nope\n"},
      {{"-h"}, 0, "Usage: quelt-submit [options] [file ...]"},
      {{"-V"}, 0, "quelt-submit v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const outcome o = runTool(c.args);
    EXPECT_EQ(c.status, o.status);
    // A substring is enough because some messages go on with text that is not fixed here, such as
    // the system's reason or the version. Help and version are looked for on standard error as
    // well.
    EXPECT_THAT(o.err, HasSubstr(c.err));
  }
  const outcome help = runTool({"-h"});
  // The help has to name each of these flags and also the environment variables that stand in for
  // them.
  for (const char* f :
       {"-address", "-batch", "-compression", "-conns", "-precision", "-repeat", "-streams",
        "-ssl-cert-file", "QUELT_METRICS_ADDRESS", "-ssl-client-cert-file", "-ssl-client-key-file",
        "-auth-token-file", "QUELT_AUTH_TOKEN", "-retries", "-retry-timeout"}) {
    EXPECT_THAT(help.err, HasSubstr(f));
  }
}

}  // namespace
}  // namespace quelt::submit
