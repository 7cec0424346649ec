// The daemon as a process: started with its command line and environment, fed by gRPC clients (the
// gRPC C++ library over TCP, our own client through a WebSocket), writing to a real InfluxDB, and
// stopped with SIGINT.

#include "cmd/quelt-zavazadira/testing/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "grpcutil/grpcdialer/grpcdialer.h"
#include "grpcutil/grpcutil.h"
#include "metrics/influxdb/endpoint.h"
#include "metrics/influxdb/testing/server.h"
#include "metrics/metrics.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb.grpc.pb.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/time.h"
#include "platform/grpc/client.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/grpcpp_peer.h"

namespace quelt::daemon {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using daemontest::Accepting;
using daemontest::Env;
using daemontest::kLimit;
using daemontest::WaitUntil;

// The daemon built with this test, as a child process.
class daemonProcess : public daemontest::Process {
 public:
  // The binary's path comes from the build. With the default Env the child gets a usable key pair
  // in its environment, so a test that wants the pair missing, broken or read from files has to
  // pass an Env of its own.
  explicit daemonProcess(std::vector<std::string> args, Env env = {})
      : Process(QUELT_DAEMON_BINARY, std::move(args), std::move(env)) {}
};

// Flags that have the daemon write its bound addresses to a file of dir, and the file.
std::vector<std::string> doorFile(const daemontest::TempDir& dir) {
  // The flag here and doorPath below must name the same file: the daemon writes it and WaitDoors
  // reads it, so a change to one alone would leave a test waiting for a file that does not come.
  return {"-listen-address-file", dir.Path() + "/doors"};
}
std::string doorPath(const daemontest::TempDir& dir) { return dir.Path() + "/doors"; }

// A program that ends by itself: its exit status and standard error.
struct Outcome {
  int status;
  std::string err;
};
// The exit status is taken before standard error is read, so the text returned is what the process
// wrote up to its end. Use this for command lines that make the program stop by itself.
Outcome runToEnd(std::vector<std::string> args, Env env = {}) {
  daemonProcess d(std::move(args), env);
  const int status = d.ExitStatus();
  return {status, d.Stderr()};
}

// The instance is found once, on first use, and shared by the whole test program; C++ makes that
// first use safe from several threads, which matters because the relay's acceptor thread calls
// this too. It is kept on the heap and not deleted, so no destructor runs at exit. Without a
// server there is nothing to test against, hence the panic.
const influxdbtest::Instance& influx() {
  static const influxdbtest::Instance* const instance = [] {
    auto [inst, err] = influxdbtest::Server();
    if (err) Panic(err.Message());
    return new influxdbtest::Instance(inst);
  }();
  return *instance;
}

std::string influxAddress() { return Sprintf("127.0.0.1:%d", influx().port); }

// A measurement name of this test alone (the database is shared with other tests and runs).
std::string measurement(const std::string& what) {
  // The counter separates calls within one process, the process id separates processes, and the
  // nanoseconds below a millisecond separate runs that happen to get the same id again. A clock of
  // 1700000000123456789 gives 456789, so process 4242 starts with a name like
  // daemon_tags_4242_456789_0. The counter is atomic so that threads may ask for names too.
  static std::atomic<int> n{0};
  return Sprintf("daemon_%s_%d_%d_%d", what, static_cast<int>(::getpid()),
                 static_cast<int>(Time::Now().UnixNano() % 1000000), n++);
}

// Each stored row of the measurement as column -> value text.
std::vector<std::map<std::string, std::string>> rows(const std::string& m) {
  // The name is quoted inside the query, as InfluxQL wants for an identifier. A query error marks
  // the test as failed but does not end it, and the rows that did come are still returned.
  auto [series, err] =
      influxdbtest::QuerySeries(influx(), "metrics", Sprintf("SELECT * FROM \"%s\"", m));
  if (err) ADD_FAILURE() << err.Message();
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& values : series.values) {
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < series.columns.size() && i < values.size(); ++i) {
      // SELECT * gives every row all the columns of the measurement, with null where a point has
      // no such tag. Leaving the nulls out lets a test compare a row with exactly the tags and
      // fields its point had.
      if (values[i].type != influxdbtest::Json::Type::kNull)
        row[series.columns[i]] = values[i].text;
    }
    out.push_back(std::move(row));
  }
  return out;
}

bool waitRows(const std::string& m, size_t n) {
  // More rows than asked for also end the wait, so a surplus does not show here. Tests that care
  // about duplicates or extra points check the exact count afterwards.
  return WaitUntil([&] { return rows(m).size() >= n; });
}

::metricsdb::Point wirePoint(const std::string& name, int64_t seq,
                             const std::map<std::string, std::string>& tags = {}) {
  ::metricsdb::Point p;
  // The seq is both the field value and the offset of the timestamp: seq 11 gives 1700000011
  // seconds. InfluxDB keeps one row per measurement, tag set and timestamp, so two points of the
  // same name, tags and seq end up as one row. Tests that count rows therefore use ranges of seq
  // that do not overlap.
  p.set_name(name);
  auto& v = (*p.mutable_fields())["seq"];
  v.set_type(::metricsdb::Value::INT64);
  v.set_int64_value(seq);
  for (const auto& [k, val] : tags) (*p.mutable_tags())[k] = val;
  // Distinct timestamps keep every point a row of its own.
  p.mutable_timestamp()->set_seconds(1700000000 + seq);
  return p;
}

// The range starts at first and holds n points: first 11 and n 10 give seqs 11 to 20. With n 0 the
// list is empty.
std::vector<::metricsdb::Point> wirePoints(const std::string& name, int64_t first, int64_t n) {
  std::vector<::metricsdb::Point> ps;
  for (int64_t i = 0; i < n; ++i) ps.push_back(wirePoint(name, first + i));
  return ps;
}

// The channel trusts the authority of the localhost test certificate, so this fits a daemon
// started with the default environment. Daemons with other key pairs or with client certificates
// need a stub made in another way.
std::unique_ptr<::metricsdb::Metricsdb::Stub> stub(int port) {
  return ::metricsdb::Metricsdb::NewStub(
      grpctest::NewGrpcppChannel(Sprintf("127.0.0.1:%d", port), grpctest::LocalhostCerts().caPem));
}

// One Submit call with these points, sending the metadata given; its status.
::grpc::Status submitOn(::metricsdb::Metricsdb::Stub& s,
                        const std::vector<::metricsdb::Point>& points,
                        const std::map<std::string, std::string>& md = {}) {
  ::grpc::ClientContext ctx;
  // The deadline turns a daemon that hangs into a DEADLINE_EXCEEDED status that the test can
  // report, in place of a test that does not end.
  ctx.set_deadline(std::chrono::system_clock::now() + kLimit);
  for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
  google::protobuf::Empty reply;
  auto w = s.Submit(&ctx, &reply);
  for (const auto& p : points) {
    // Write returns false once the stream is broken, for example because the daemon has already
    // refused the call. The loop then just stops, since the reason is not in Write's result but in
    // the status that Finish returns.
    if (!w->Write(p)) break;
  }
  w->WritesDone();
  return w->Finish();
}

::grpc::Status submit(int port, const std::vector<::metricsdb::Point>& points) {
  // The temporary stub lives until the end of this expression, and so through the whole call.
  return submitOn(*stub(port), points);
}

std::string text(const ::grpc::Status& s) {
  return Sprintf("code %d: %s", static_cast<int>(s.error_code()), s.error_message());
}

// A stream kept open across a test step.
struct openStream {
  // Submit starts the call without proof that the daemon has seen it. A test that needs the daemon
  // to hold the call must look for a sign from outside, such as stored rows or another call being
  // refused.
  explicit openStream(int port) : s(stub(port)) {
    ctx.set_deadline(std::chrono::system_clock::now() + kLimit);
    w = s->Submit(&ctx, &reply);
  }
  // True means that the points were handed to the gRPC library, not that the daemon has read them.
  // False means the call is over, and Finish then tells why.
  bool Write(const std::vector<::metricsdb::Point>& ps) {
    for (const auto& p : ps) {
      if (!w->Write(p)) return false;
    }
    return true;
  }
  ::grpc::Status Finish() {
    // WritesDone tells the daemon that no more points come, which lets it end the call normally.
    // Tests that want to see how the daemon itself ends a call skip this method and call w->Finish
    // directly, leaving the sending side open.
    w->WritesDone();
    return w->Finish();
  }

  std::unique_ptr<::metricsdb::Metricsdb::Stub> s;
  ::grpc::ClientContext ctx;
  // The call keeps pointers to ctx and reply, so both must stay in place until it has finished.
  // That is why they are members here and not locals of the constructor.
  google::protobuf::Empty reply;
  // Declared last and so destroyed first: the writer goes while the context, the reply and the
  // stub it depends on still exist.
  std::unique_ptr<::grpc::ClientWriter<::metricsdb::Point>> w;
};

// The daemon on a port of localhost the system picks, writing to the fixture's InfluxDB,
// listening.
struct serving {
  explicit serving(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-address", "localhost:0", "-influxdb-address",
                                     influxAddress()};
    // The extra flags come after the defaults, so a test can give one of them again and have its
    // own value used. The spool test does this with -influxdb-address to put a relay in front of
    // InfluxDB.
    args.insert(args.end(), more.begin(), more.end());
    const auto file = doorFile(dir);
    args.insert(args.end(), file.begin(), file.end());
    d = std::make_unique<daemonProcess>(args);
    // With port 0 in the address the real port is known only from the file the daemon writes, so
    // the constructor waits for that file before it returns.
    port = daemontest::PortOf(d->WaitDoors(doorPath(dir))["address"]);
    // A constructor cannot use the ASSERT macros, which return from the function they stand in. It
    // records the outcome instead, and each test checks it with ASSERT_LISTENING before it uses
    // the port.
    listening = port != 0;
  }
  // Declared before the process, so it is destroyed after it: the directory outlives the daemon
  // that writes its address file there.
  daemontest::TempDir dir;
  int port = 0;
  std::unique_ptr<daemonProcess> d;
  bool listening = false;
};

// A macro rather than a function, because a failed ASSERT must return from the test body itself.
// The daemon's standard error is added since it usually holds the reason for a failed start.
#define ASSERT_LISTENING(s) ASSERT_TRUE((s).listening) << (s).d->Stderr()

class Daemon : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite makes a gRPC channel.
  static void SetUpTestSuite() { grpctest::PrepareGrpcpp(); }
};

TEST_F(Daemon, WithNoFlagsListensOnLocalhost12355) {
  // Held against the other test processes that start the daemon with no flags.
  const auto lease = daemontest::LeasedPort::Of(12355);
  // Skipped rather than failed: a port held by some other program says nothing about the daemon.
  // The lease stays in scope until the test ends, so it covers the daemon's whole life.
  if (!lease) GTEST_SKIP() << "port 12355 is taken";
  daemonProcess d({});
  // With no flags there is no address file to wait for, so the test polls the fixed default port
  // instead.
  ASSERT_TRUE(d.WaitListening(12355)) << d.Stderr();
  // No points: with no flags InfluxDB is whatever answers at localhost:8086.
  const auto st = submit(12355, {});
  EXPECT_TRUE(st.ok()) << text(st);
  d.Signal(SIGINT);
  EXPECT_EQ(0, d.ExitStatus()) << d.Stderr();
}

TEST_F(Daemon, StoresPointsWithTheGlobalTagsAndThePointsOwnTagsWin) {
  const std::string m = measurement("tags");
  // The short flush interval brings the points to InfluxDB while the daemon still runs, so the
  // test can wait for them before it sends the signal.
  serving s({"-tags", "a:1", "-flush-interval", "100ms"});
  ASSERT_LISTENING(s);
  auto p1 = wirePoint(m, 1, {{"b", "2"}});
  // This point has the tag a of its own, which must win over the global a:1, and it has no tag b.
  // In the result b is null for this row, so rows leaves it out and the expected map has just a,
  // seq and time.
  auto p2 = wirePoint(m, 2, {{"a", "9"}});
  const auto st = submit(s.port, {p1, p2});
  ASSERT_TRUE(st.ok()) << text(st);
  ASSERT_TRUE(waitRows(m, 2)) << s.d->Stderr();
  const auto got = rows(m);
  ASSERT_EQ(2u, got.size());
  // InfluxDB returns the rows in time order, and seq sets the time, so got[0] is the point with
  // seq 1. Its 1700000001 seconds come back as nanoseconds, 1700000001000000000. The tag a has
  // been added from the global tags.
  EXPECT_EQ((std::map<std::string, std::string>{
                {"time", "1700000001000000000"}, {"seq", "1"}, {"a", "1"}, {"b", "2"}}),
            got[0]);
  EXPECT_EQ((std::map<std::string, std::string>{
                {"time", "1700000002000000000"}, {"seq", "2"}, {"a", "9"}}),
            got[1]);
  s.d->Signal(SIGINT);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
}

TEST_F(Daemon, InterruptOrTerminateWhileIdleStoresTheBufferAndExitsZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string m = measurement("idle");
    // An hour between flushes and just three points, far below the default buffer size of 2048,
    // mean that closing the buffer is what stores them.
    serving s({"-flush-interval", "1h", "-log-to-stderr"});
    ASSERT_LISTENING(s);
    const auto st = submit(s.port, wirePoints(m, 1, 3));
    ASSERT_TRUE(st.ok()) << text(st);
    EXPECT_TRUE(rows(m).empty()) << "the buffer holds the points until it is closed";
    s.d->Signal(sig);
    // The exit must come before the count, because the last write happens while the daemon stops.
    EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
    EXPECT_EQ(3u, rows(m).size());
    // The log uses the same words for SIGTERM as for SIGINT. The line breaks around the text
    // require a whole line that is not the first one.
    EXPECT_THAT(s.d->Stderr(), HasSubstr("\nReceived interrupt signal\n"));
  }
}

TEST_F(Daemon, HangUpNeitherStopsNorDisturbs) {
  const std::string m = measurement("hangup");
  serving s({"-flush-interval", "1h", "-log-to-stderr"});
  ASSERT_LISTENING(s);
  // The default action of SIGHUP would end the process. Waiting for the log line first makes sure
  // that the signal has been handled before the call that has to work after it.
  s.d->Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] {
    return s.d->Stderr().find("Received hangup signal") != std::string::npos;
  })) << s.d->Stderr();
  const auto st = submit(s.port, wirePoints(m, 1, 2));
  EXPECT_TRUE(st.ok()) << text(st);
  EXPECT_FALSE(s.d->Exited());
  // The threads that wait for signals and for the stop say what they are.
  std::multiset<std::string> names;
  // On Linux each thread has a directory under /proc/<pid>/task, whose comm file holds the
  // thread's name. A multiset is used because two threads carry the same name, and their number is
  // part of the check.
  for (const auto& task : std::filesystem::directory_iterator(
           Sprintf("/proc/%d/task", static_cast<int>(s.d->Pid())))) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  EXPECT_EQ(2u, names.count("signal"));
  EXPECT_EQ(1u, names.count("stopper"));
  s.d->Signal(SIGTERM);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  // The flush interval is an hour, so these two rows also show that the buffer was closed properly
  // after a hang-up followed by a terminate signal.
  EXPECT_EQ(2u, rows(m).size());
}

TEST_F(Daemon, InterruptDuringAStreamLetsItFinishAndStoresAllItSent) {
  const std::string m = measurement("stream");
  serving s({"-flush-interval", "100ms"});
  ASSERT_LISTENING(s);
  openStream call(s.port);
  // Seqs 1 to 10 go out before the signal and 11 to 20 after it. The ranges do not overlap, so 20
  // rows at the end mean that nothing was lost on either side of the signal.
  ASSERT_TRUE(call.Write(wirePoints(m, 1, 10)));
  // Once points are stored the daemon certainly has the call.
  ASSERT_TRUE(waitRows(m, 10)) << s.d->Stderr();
  s.d->Signal(SIGINT);
  // The graceful stop closes the listener first, then waits for the call.
  ASSERT_TRUE(WaitUntil([&] { return !Accepting(s.port); }));
  EXPECT_FALSE(s.d->Exited());
  // The listener is closed by now, but the call that is already open must still take points.
  ASSERT_TRUE(call.Write(wirePoints(m, 11, 10)));
  const auto st = call.Finish();
  EXPECT_TRUE(st.ok()) << text(st);
  // The open call was what kept the process alive, so the exit is expected once Finish has
  // returned. Counting after the exit includes what the final flush wrote.
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  EXPECT_EQ(20u, rows(m).size());
}

TEST_F(Daemon, SecondInterruptOrTerminateEndsTheProcessAtOnce) {
  struct Case {
    int first, second;
  };
  // The mixed pair shows that the first signal restores the default action for both signals and
  // not just for the one that arrived.
  for (const Case& c : {Case{SIGINT, SIGINT}, Case{SIGTERM, SIGTERM}, Case{SIGINT, SIGTERM}}) {
    SCOPED_TRACE(std::string(strsignal(c.first)) + " then " + strsignal(c.second));
    const std::string m = measurement("second");
    // A stop long enough that only the second signal can end it within the test's wait.
    serving s({"-flush-interval", "100ms", "-shutdown-timeout", "10m"});
    ASSERT_LISTENING(s);
    openStream call(s.port);
    ASSERT_TRUE(call.Write(wirePoints(m, 1, 1)));
    ASSERT_TRUE(waitRows(m, 1)) << s.d->Stderr();
    s.d->Signal(c.first);
    // The closed listener proves that the first signal has been acted on. Sent too early, a second
    // signal of the same kind could merge with the first, since standard signals do not queue, and
    // the daemon would see one signal only.
    ASSERT_TRUE(WaitUntil([&] { return !Accepting(s.port); }));
    // The open call keeps the daemon stopping; the second signal has its default action.
    s.d->Signal(c.second);
    const auto st = s.d->Wait();
    ASSERT_TRUE(st.has_value());
    // The raw wait status is needed here: a process killed by a signal has no exit code. The test
    // wants death by exactly the second signal, which an orderly exit with status 0 would not
    // show.
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == c.second) << "wait status " << *st;
    // The call is given up without Finish, as its server is gone. Cancelling it lets its writer
    // and context be destroyed without waiting for it.
    call.ctx.TryCancel();
  }
}

TEST_F(Daemon, AHeldStreamIsCutAtHalfTheShutdownTimeoutAndWhatItSentIsStored) {
  const std::string m = measurement("held");
  // Lists of 10 points: the eleventh point hands the first ten to InfluxDB, which shows that
  // the daemon has read all eleven.
  serving s({"-flush-interval", "1h", "-max-buffer-size", "10", "-shutdown-timeout", "3s",
             "-log-to-stderr"});
  ASSERT_LISTENING(s);
  openStream held(s.port);
  ASSERT_TRUE(held.Write(wirePoints(m, 1, 11)));
  ASSERT_TRUE(waitRows(m, 10)) << s.d->Stderr();
  // A second call that ends OK while the first is still open. Its five points join the eleventh in
  // the buffer, six in all, which is below the list size of 10 and so leaves them unsent until the
  // stop.
  const auto acked = submit(s.port, wirePoints(m, 100, 5));
  ASSERT_TRUE(acked.ok()) << text(acked);

  s.d->Signal(SIGTERM);
  // Without the bound the stop would wait for the held call's own deadline, far beyond this.
  EXPECT_TRUE(WaitUntil([&] { return s.d->Exited(); }, std::chrono::seconds(30))) << s.d->Stderr();
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  // Finish is called without WritesDone, so the client has not ended the stream. The status
  // therefore comes from the daemon cutting the call, which gRPC reports as UNAVAILABLE.
  const auto st = held.w->Finish();
  EXPECT_EQ(::grpc::StatusCode::UNAVAILABLE, st.error_code()) << text(st);
  // Ten points went out as a full list, and the stop stored the eleventh together with the five of
  // the acknowledged call: 10 + 1 + 5 = 16. The cut call failed, yet its points count as well.
  EXPECT_EQ(16u, rows(m).size()) << s.d->Stderr();
  EXPECT_THAT(s.d->Stderr(), HasSubstr("\nEnding the calls still running after 1.5s\n"));
}

TEST_F(Daemon, TheLimitFlagsReachTheServer) {
  const std::string m = measurement("limits");
  // The limits are set so low that each can be reached with one or two calls. The hour between
  // flushes leaves the storing of the accepted points to the stop.
  serving s({"-max-calls", "1", "-max-message-size", "1KiB", "-call-idle-timeout", "2s",
             "-flush-interval", "1h"});
  ASSERT_LISTENING(s);
  // A message over the size limit.
  auto big = wirePoint(m, 1, {{"pad", std::string(2000, 'x')}});
  // The tag alone is 2000 bytes against a limit of 1024, so the message is refused whole and adds
  // no row to the final count.
  auto st = submit(s.port, {big});
  EXPECT_EQ(::grpc::StatusCode::RESOURCE_EXHAUSTED, st.error_code()) << text(st);

  // One call holds the whole budget: another is refused while it runs.
  openStream held(s.port);
  ASSERT_TRUE(held.Write(wirePoints(m, 10, 1)));
  // (Empty calls probe until the daemon has the held one: before, they may pass.)
  EXPECT_TRUE(WaitUntil([&] {
    // An empty call stores nothing, so it does not matter for the row count how many of these
    // probes get through before the held call takes the only place.
    st = submit(s.port, {});
    return st.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED;
  })) << text(st);
  // The held call sends nothing more: the call idle time-out ends it, and its point stays.
  const auto heldSt = held.w->Finish();
  EXPECT_EQ(::grpc::StatusCode::DEADLINE_EXCEEDED, heldSt.error_code()) << text(heldSt);
  // This also shows that the ended call gave its place back: with -max-calls 1 the new call could
  // not be served otherwise.
  st = submit(s.port, wirePoints(m, 30, 1));
  EXPECT_TRUE(st.ok()) << text(st);

  s.d->Signal(SIGTERM);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  // The two rows are seq 10 from the call that timed out and seq 30 from the call after it.
  EXPECT_EQ(2u, rows(m).size());
}

TEST_F(Daemon, AFinalWriteThatHangsIsCutAtTheShutdownTimeoutAndLogged) {
  // An InfluxDB that takes connections (the kernel completes them) and never answers.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is still zero, so the system picks one. getsockname below writes it
  // back into the same structure, from which the daemon's -influxdb-address is built. Nothing
  // calls accept on this socket: the listen queue alone lets connections succeed.
  ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(silent, 16));
  ASSERT_EQ(0, ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len));

  daemontest::TempDir dir;
  daemonProcess d({"-address", "localhost:0", "-influxdb-address",
                   Sprintf("127.0.0.1:%d", ntohs(a.sin_port)), "-flush-interval", "1h",
                   "-shutdown-timeout", "2s", "-log-to-stderr", "-listen-address-file",
                   doorPath(dir)});
  const int port = daemontest::PortOf(d.WaitDoors(doorPath(dir))["address"]);
  ASSERT_NE(0, port) << d.Stderr();
  const auto st = submit(port, wirePoints(measurement("hung"), 1, 3));
  ASSERT_TRUE(st.ok()) << text(st);
  d.Signal(SIGTERM);
  // The InfluxDB time-out (1m) is far beyond this: only the shutdown time-out ends the write.
  EXPECT_TRUE(WaitUntil([&] { return d.Exited(); }, std::chrono::seconds(30))) << d.Stderr();
  // The status is 0 even though points were lost: a stop that runs out of time still counts as an
  // orderly one, and the loss is told in the log.
  EXPECT_EQ(0, d.ExitStatus()) << d.Stderr();
  // The three points must appear once in the closing figures: 3 accepted = 0 written + 0 failed +
  // 3 discarded. The interrupted write counts as discarded and not as failed.
  EXPECT_THAT(d.Stderr(), HasSubstr("\n[buffer] Discarding buffer (size 3)\n"));
  EXPECT_THAT(d.Stderr(),
              HasSubstr("\nDelivery: accepted 3 points; written 0 points in 0 batches; "
                        "failed 0 points in 0 batches; discarded 3 points in 1 batches; "
                        "0 retries;"));
  ::close(silent);
}

TEST_F(Daemon, OptionErrorsArePrintedWithTheProgramName) {
  struct Case {
    std::vector<std::string> args;
    // The message without the program name in front and the line break at the end, which the loop
    // adds.
    std::string want;
  };
  // Some values sit right at a limit. 2147483648 is 2^31, one more than a signed 32-bit integer
  // holds. A connection memory of 8MiB is below 2 x 4MiB + 256KiB, and 9MB is 9000000, below 2 x
  // 4500000 + 262144 = 9262144. Tags are split at commas and counted from 1, so "a:1," has an
  // empty second tag, and in "a:1, b" the space stays part of it.
  const std::vector<Case> cases = {
      {{"-max-buffer-size", "0"}, "invalid maximum buffer size (0)"},
      {{"-max-num-connections", "2147483648"},
       "invalid maximum number of connections (2147483648)"},
      {{"-max-num-connections=0"}, "invalid maximum number of connections (0)"},
      {{"-flush-interval", "0s"}, "the flush interval (0s) must be positive"},
      {{"-flush-timeout", "-5s"}, "the flush timeout (-5s) must be positive"},
      {{"-influxdb-address", "ws://localhost/write"},
       "the InfluxDB address (ws://localhost/write) must be in the form \"hostname[:port]\" or "
       "\"https://hostname[:port]\""},
      {{"-influxdb-address", "127.0.0.1:8086,127.0.0.1:8087,127.0.0.1:8086"},
       "-influxdb-address: 127.0.0.1:8086 is given twice"},
      {{"-influxdb-address="}, "-influxdb-address: at least one server must be given"},
      {{"-influxdb-timeout", "0s"}, "the InfluxDB timeout (0s) must be positive"},
      {{"-influxdb-database="}, "the InfluxDB database name must not be empty"},
      {{"-tags", "a:1,"}, "unable to parse tag 2 () into key:value pair"},
      {{"-tags", "a:1, b"}, "unable to parse tag 2 ( b) into key:value pair"},
      {{"-tags", "my key:1"}, "invalid tags: invalid key (my key): invalid character (32)"},
      {{"-tags", "time:1"}, "invalid tags: invalid key (time): the string \"time\" is prohibited"},
      {{"-max-calls", "0"}, "invalid maximum number of calls (0)"},
      {{"-max-streams-per-connection=-1"}, "invalid maximum number of streams per connection (-1)"},
      {{"-max-message-size", "0"}, "invalid maximum message size (0)"},
      {{"-max-connection-memory", "8MiB"},
       "the maximum connection memory (8MiB) must be at least twice the maximum message size "
       "(4MiB) plus 256KiB"},
      {{"-max-connection-memory=9MB", "-max-message-size", "4500000"},
       "the maximum connection memory (9000000) must be at least twice the maximum message size "
       "(4500000) plus 256KiB"},
      {{"-shutdown-timeout", "0s"}, "the shutdown timeout (0s) must be positive"},
      {{"-keepalive-timeout=-1s"}, "the keepalive timeout (-1s) must be positive"},
  };
  for (const auto& c : cases) {
    // A flag written as -name=value is a single argument, so a second one may not be there to
    // show.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Outcome o = runToEnd(c.args);
    EXPECT_EQ(1, o.status);
    // The comparison covers the whole of standard error, so neither a usage text nor a log line
    // may come with these errors. That sets them apart from flags that do not parse, which print a
    // different prefix.
    EXPECT_EQ("quelt-zavazadira: " + c.want + "\n", o.err);
  }
}

TEST_F(Daemon, RefusesToStartWithoutTheKeyPair) {
  // The Env fields say whether the certificate variable is set, whether the key variable is set,
  // and which text replaces the usual key. The certificate is checked first, so with both missing
  // the message is about the certificate.
  Outcome o = runToEnd({}, Env{false, false, ""});
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("quelt-zavazadira: an SSL key certificate must be provided\n", o.err);

  o = runToEnd({}, Env{true, false, ""});
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("quelt-zavazadira: an SSL key must be provided\n", o.err);

  o = runToEnd({"-ssl-cert-file", "/nonexistent/ca.pem"});
  EXPECT_EQ(1, o.status);
  // Only the beginning is compared, because the rest of the line is the reason for the failed
  // read.
  EXPECT_THAT(o.err, StartsWith("quelt-zavazadira: unable to read certificate file: "));
}

// Every front door on port 0: the file names each with the port it got, in the order they
// open, and each accepts there. A file that cannot be written stops the start.
TEST_F(Daemon, WritesTheBoundAddressesToTheListenAddressFile) {
  daemontest::TempDir dir;
  daemonProcess d({"-address", "localhost:0", "-influxdb-address", influxAddress(),
                   "-influxdb-listen-address", "127.0.0.1:0", "-influxdb-listen-plaintext",
                   "-metrics-address", "127.0.0.1:0", "-listen-address-file", doorPath(dir)});
  daemontest::Doors doors = d.WaitDoors(doorPath(dir));
  ASSERT_EQ(3u, doors.size()) << d.Stderr();
  std::ifstream in(doorPath(dir));
  std::vector<std::string> flags;
  // The file is read a second time as plain lines to see the order in which the doors were
  // written. Each line is a flag name, a space and the address, so cutting at the first space
  // leaves the name.
  for (std::string line; std::getline(in, line);) flags.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ((std::vector<std::string>{"metrics-address", "influxdb-listen-address", "address"}),
            flags);
  std::set<int> ports;
  for (const auto& [flagName, at] : doors) {
    SCOPED_TRACE(flagName);
    // The address written is the one that was bound: localhost from the flag shows up as
    // 127.0.0.1.
    EXPECT_THAT(at, StartsWith("127.0.0.1:"));
    const int port = daemontest::PortOf(at);
    ASSERT_NE(0, port);
    EXPECT_TRUE(Accepting(port));
    ports.insert(port);
  }
  // Putting the ports in a set removes duplicates, so three entries mean three different
  // listeners.
  EXPECT_EQ(3u, ports.size());
  EXPECT_TRUE(submit(daemontest::PortOf(doors["address"]), {}).ok());
  d.Signal(SIGINT);
  EXPECT_EQ(0, d.ExitStatus()) << d.Stderr();

  // The directory "absent" does not exist, so the write has to fail. The message names doors.tmp
  // and not doors, and the line break expected before it shows that the start was already under
  // way and had logged something.
  Outcome o = runToEnd({"-address", "localhost:0", "-influxdb-address", influxAddress(),
                        "-listen-address-file", dir.Path() + "/absent/doors", "-log-to-stderr"});
  EXPECT_EQ(1, o.status);
  EXPECT_THAT(o.err, HasSubstr("\nquelt-zavazadira: open " + dir.Path() +
                               "/absent/doors.tmp: No such file or directory\n"));
}

// A key pair or token file that does not load stops the start before InfluxDB is checked or
// anything is started: the one line printed names where the part at fault came from.
TEST_F(Daemon, FilesThatDoNotLoadAreNamedBeforeAnythingStarts) {
  daemontest::TempDir dir;
  const grpctest::TestCerts& certs = grpctest::LocalhostCerts();
  const std::string cert = dir.Write("cert.pem", certs.chainPem, 0644);
  // Mode 0600 matters here: a private key file that is open to others is refused for its mode, and
  // the test would then see that error in place of the one about its content.
  const std::string notPEM = dir.Write("key.der", "not a key\n", 0600);
  const std::string otherKey = dir.Write("other.pem", grpctest::NewCerts().keyPem, 0600);
  const std::string emptyTokens = dir.Write("tokens", "# none\n", 0600);
  const std::string notCert = dir.Write("garbage.pem", "nothing to see\n", 0644);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string want;
  };
  // The cases that give the pair by files clear it from the environment, because having it from
  // both places is an error of its own that would come first. The last case keeps the default
  // environment, so the token file is the only thing wrong.
  const Case cases[] = {
      {"a key file that is not PEM",
       {"-ssl-key-cert-file", cert, "-ssl-key-file", notPEM},
       Env{false, false, ""},
       "-ssl-key-file " + notPEM + ": tls: failed to find any PEM data in key input"},
      {"a key variable that is not PEM",
       {},
       Env{true, true, "not a key"},
       "QUELT_SSL_KEY: tls: failed to find any PEM data in key input"},
      {"a certificate file that is not PEM",
       {"-ssl-key-cert-file", notCert, "-ssl-key-file", otherKey},
       Env{false, false, ""},
       "-ssl-key-cert-file " + notCert + ": tls: failed to find any PEM data in certificate input"},
      {"a key of another certificate",
       {"-ssl-key-cert-file", cert, "-ssl-key-file", otherKey},
       Env{false, false, ""},
       "-ssl-key-cert-file " + cert + " and -ssl-key-file " + otherKey +
           ": tls: private key does not match public key"},
      {"a token file without a token",
       {"-auth-token-file", emptyTokens},
       Env{},
       emptyTokens + ": token file holds no token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Logging is turned on so that anything the daemon did before the error would show up as extra
    // lines in standard error.
    std::vector<std::string> args{"-address", "localhost:0", "-influxdb-address", influxAddress(),
                                  "-log-to-stderr"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = runToEnd(args, c.env);
    EXPECT_EQ(1, o.status);
    // Nothing before it: no InfluxDB check, no settings, no delivery figures.
    EXPECT_THAT(o.err, StartsWith("quelt-zavazadira: " + c.want));
    // Exactly one line break means that the error is the only line printed, also at the end, where
    // a daemon that had started would log its delivery figures.
    EXPECT_EQ(1, std::count(o.err.begin(), o.err.end(), '\n')) << o.err;
  }
}

TEST_F(Daemon, FailuresAfterStartUpEndWithTheErrorAndStatusOne) {
  // A port that is taken: the listener's error is logged, then printed.
  serving busy;
  ASSERT_LISTENING(busy);
  Outcome o = runToEnd({"-address", Sprintf("localhost:%d", busy.port), "-log-to-stderr"});
  EXPECT_EQ(1, o.status);
  // The same failure appears twice on purpose: once as a log line and once as the final message
  // with the program name. Both are expected after other output, since the port is tried only
  // after the start-up has begun to log.
  EXPECT_THAT(o.err, HasSubstr("\nError starting listener: error starting listener: "));
  EXPECT_THAT(o.err, HasSubstr("\nquelt-zavazadira: error starting listener: "));
  busy.d->Signal(SIGINT);
  EXPECT_EQ(0, busy.d->ExitStatus());
}

TEST_F(Daemon, ParseErrorsHelpAndVersion) {
  // The password given before the unknown flag stays out of the usage text.
  Outcome o = runToEnd({"-influxdb-password=hunter2", "-no-such-flag"});
  EXPECT_EQ(1, o.status);
  EXPECT_THAT(o.err, StartsWith("Error parsing command-line flags: flag provided but not "
                                "defined: -no-such-flag\n\nUsage:\n\n"));
  EXPECT_THAT(o.err, HasSubstr("quelt-zavazadira is the quelt metrics server.\n\nUsage: "
                               "quelt-zavazadira [options]"));
  // The password flag must still be described, but without the value given on this command line.
  // Looking for the description first shows that the usage text covers the flag at all.
  EXPECT_THAT(o.err, HasSubstr("The password to use when connecting to the InfluxDB server\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("hunter2")));

  o = runToEnd({"-influxdb-password", "hunter2", "-h"});
  // Asking for help is not an error, so the status is 0, though the text goes to standard error as
  // it does after a parse error.
  EXPECT_EQ(0, o.status);
  EXPECT_THAT(o.err, StartsWith("quelt-zavazadira is the quelt metrics server."));
  for (const char* want :
       {"\nOptions\n", "-address ", "The address to bind to (default: \"localhost:12355\")",
        "-influxdb-address ", "-max-num-connections ", "(default: 1024)", "-tags ",
        "-ssl-cert-file ", "-V, -version ", "\nSSL private key\n", "QUELT_SSL_KEY_CERT",
        "The value of the flag -address should either take the form"}) {
    EXPECT_THAT(o.err, HasSubstr(want));
  }
  for (const char* want :
       {"-max-connection-memory ", "(default: 16MiB)", "(default: 4MiB)", "-shutdown-timeout ",
        "(default: 8s)", "-auth-token-file ", "-ssl-client-ca-file "}) {
    EXPECT_THAT(o.err, HasSubstr(want));
  }
  EXPECT_THAT(o.err, Not(HasSubstr("hunter2")));

  // A value that does not parse is named with its flag.
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-max-connection-memory", "16 MiB"},
            "max-connection-memory: invalid byte size \"16 MiB\""},
           {{"-max-message-size=1.5MiB"}, "max-message-size: invalid byte size \"1.5MiB\""},
           {{"-shutdown-timeout", "8"}, "shutdown-timeout: time: missing unit in duration \"8\""},
           {{"-idle-timeout", "soon"}, "idle-timeout: time: invalid duration \"soon\""},
           // A host that cannot be dialled or bound ends the start, not every batch after it.
           {{"-address", "127.0.0.1:8086,127.0.0.1:8087"},
            "address: invalid host \"127.0.0.1:8086,127.0.0.1\": it is neither a host name nor "
            "an IP address"},
           {{"-influxdb-address", "127.0.0.1:8086;127.0.0.1:8087"},
            "influxdb-address: element 1 (127.0.0.1:8086;127.0.0.1:8087): invalid host "
            "\"127.0.0.1:8086;127.0.0.1\": it is neither a host name nor an IP address"},
           {{"-max-calls", "many"}, "max-calls: strconv.Atoi: parsing \"many\": invalid syntax"},
       }) {
    SCOPED_TRACE(args[0]);
    o = runToEnd(args);
    EXPECT_EQ(1, o.status);
    EXPECT_THAT(o.err, StartsWith("Error parsing command-line flags: " + want + "\n"));
  }

  // The environment has no key pair here, so the version must be printed before the daemon asks
  // for one.
  o = runToEnd({"-V"}, Env{false, false, ""});
  EXPECT_EQ(0, o.status);
  EXPECT_THAT(o.err, StartsWith("quelt-zavazadira v"));
  EXPECT_THAT(o.err, HasSubstr("\nBuilt using "));
}

// The daemon raises its soft limit of open files to the hard one, which it inherits from here.
uint64_t hardFileLimit() {
  rlimit lim{};
  // EXPECT and not ASSERT, because the function returns a value. If the call fails, the zeroed
  // structure gives a limit of 0 and the comparison in the test fails too.
  EXPECT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  return lim.rlim_max;
}

TEST_F(Daemon, LogsItsStartUpInOrderAndTheInterrupt) {
  serving s(
      {"-log-to-stderr", "-tags", "a:1", "-influxdb-username", "someone", "-io-threads", "3"});
  ASSERT_LISTENING(s);
  // The address file can be there before the last start-up line has been read from the daemon, so
  // the test waits for that line before it takes its copy of the log.
  ASSERT_TRUE(WaitUntil([&] { return s.d->Stderr().find("Listening on") != std::string::npos; }));
  // The InfluxDB check's line names the server's own version.
  std::string err = s.d->Stderr();
  const std::string check = Sprintf("InfluxDB at http://%s answers, version ", influxAddress());
  const size_t at = err.find(check);
  ASSERT_NE(std::string::npos, at) << err;
  const size_t end = err.find('\n', at);
  EXPECT_THAT(err.substr(at, end - at), ::testing::EndsWith(", database metrics exists"));
  // The line with the server's version is checked by itself and then cut out together with its
  // line break, so that everything else can be compared as one text. The index at now points to
  // the line that followed it.
  err.erase(at, end + 1 - at);
  // A full comparison fixes the order and the wording of all the settings, including the defaults
  // of flags not given here. Adding or renaming a setting in the start-up log means changing this
  // text too. The open file limit and the port differ between machines and runs, so they are
  // filled in.
  EXPECT_EQ(Sprintf("Connecting to InfluxDB via http://%s/\n"
                    "influxdb-timeout=1m0s\n"
                    "influxdb-username=someone\n"
                    "Global tags settings:\n"
                    "  tags={a:1}\n"
                    "Metric data buffered with settings:\n"
                    "  flush-interval=5s\n"
                    "  flush-timeout=10m0s\n"
                    "  max-buffer-size=2048\n"
                    "  max-batch-bytes=8MiB\n"
                    "  buffer-memory=64MiB\n"
                    "Client limits:\n"
                    "  max-calls=1000\n"
                    "  max-streams-per-connection=100\n"
                    "  max-connection-memory=16MiB\n"
                    "  max-message-size=4MiB\n"
                    "  handshake-timeout=3s\n"
                    "  idle-timeout=5m0s\n"
                    "  call-idle-timeout=2m0s\n"
                    "  keepalive-time=2m0s\n"
                    "  keepalive-timeout=20s\n"
                    "  shutdown-timeout=8s\n"
                    "Client authentication:\n"
                    "  ssl-client-ca-file=\n"
                    "  auth-token-file=\n"
                    "I/O threads: 3; open file limit: %d\n"
                    "Listening on 127.0.0.1:%d (max-num-connections=1024)\n",
                    influxAddress(), hardFileLimit(), s.port),
            err);
  // The index of the removed line is now the start of the next one. Finding "Client limits:"
  // exactly there shows that the InfluxDB check was logged directly before it.
  EXPECT_EQ(at, err.find("Client limits:\n")) << "the check comes before the server's lines";
  s.d->Signal(SIGINT);
  EXPECT_EQ(0, s.d->ExitStatus());
  EXPECT_THAT(s.d->Stderr(), HasSubstr("\nReceived interrupt signal\n"));
}

TEST_F(Daemon, ThePasswordIsGoneFromTheProcessArguments) {
  // The password is given in both forms, joined with an equals sign and as an argument of its own,
  // and with one and with two dashes. Each form has to be wiped from the argument list in its own
  // way, so the test needs both.
  serving s({"-influxdb-password=s3cretA", "--influxdb-password", "s3cretB", "-influxdb-username",
             "someone", "-log-to-stderr"});
  ASSERT_LISTENING(s);
  std::ifstream in(Sprintf("/proc/%d/cmdline", static_cast<int>(s.d->Pid())));
  std::stringstream cmdline;
  cmdline << in.rdbuf();
  // This check shows that the arguments were really read. With an empty text the next check would
  // pass without proving anything.
  EXPECT_THAT(cmdline.str(), HasSubstr("-influxdb-username"));
  EXPECT_THAT(cmdline.str(), Not(HasSubstr("s3cret")));
  s.d->Signal(SIGINT);
  EXPECT_EQ(0, s.d->ExitStatus());
  // Checked after the exit, so it covers the start-up lines as well as the closing ones.
  EXPECT_THAT(s.d->Stderr(), Not(HasSubstr("s3cret")));
}

TEST_F(Daemon, AcceptsOurClientThroughAWebSocket) {
  const std::string m = measurement("ws");
  daemontest::TempDir dir;
  daemonProcess d({"-address", "ws://localhost:0/metrics", "-influxdb-address", influxAddress(),
                   "-flush-interval", "100ms", "-log-to-stderr", "-listen-address-file",
                   doorPath(dir)});
  const std::string uri = d.WaitDoors(doorPath(dir))["address"];
  ASSERT_THAT(uri, StartsWith("ws://127.0.0.1:")) << d.Stderr();
  ASSERT_THAT(uri, EndsWith("/metrics"));
  EXPECT_THAT(d.Stderr(), HasSubstr("\nListening on " + uri.substr(5, uri.size() - 13) + " ("));
  EXPECT_THAT(d.Stderr(), HasSubstr("\nGlobal tags settings:\n  tags={}\n"));

  // The ws scheme itself is not encrypted. TLS runs inside the WebSocket, with credentials that
  // trust the same test authority as the direct connections do.
  auto [cc, err] = grpc::Dial(
      "localhost",
      {grpcdialer::WebSocketDialer(uri, nullptr),
       grpc::WithTransportCredentials(grpcutil::NewClientTLS(grpctest::LocalhostCerts().caPem))});
  ASSERT_FALSE(err) << err;
  auto [ctx, cancel] = WithTimeout(Background(), 90 * kSecond);
  // This client has no generated stub here, so the test describes the call by hand: the client
  // streams and the server sends one reply. The path given to NewStream is made of the package,
  // the service and the method.
  grpc::StreamDesc desc;
  desc.streamName = "Submit";
  desc.clientStreams = true;
  auto [stream, serr] = cc->NewStream(ctx, desc, "/metricsdb.Metricsdb/Submit");
  ASSERT_FALSE(serr) << serr;
  for (const auto& p : wirePoints(m, 1, 5)) ASSERT_FALSE(stream->SendMsg(p));
  google::protobuf::Empty reply;
  // Ends the sending side and waits for the single reply. Without an error here the daemon has
  // accepted all five points.
  EXPECT_FALSE(stream->CloseAndRecv(&reply));
  // The stream is given up before its context is cancelled and the connection closed, so that it
  // does not outlive what it runs on.
  stream.reset();
  cancel();
  (void)cc->Close();

  EXPECT_TRUE(waitRows(m, 5)) << d.Stderr();
  d.Signal(SIGINT);
  EXPECT_EQ(0, d.ExitStatus()) << d.Stderr();
  // The wait above is satisfied by five or more rows; this one wants exactly five.
  EXPECT_EQ(5u, rows(m).size());
}

// A self-signed certificate for a client, made by the openssl program.
struct identity {
  std::string cert, key;
};
// Because the certificate is self-signed, it is its own authority: a test makes a daemon accept an
// identity by putting that identity's certificate into the authorities file.
identity newIdentity(const daemontest::TempDir& dir, const std::string& name) {
  const std::string cert = dir.Path() + "/" + name + ".crt", key = dir.Path() + "/" + name + ".key";
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // The program's progress output is sent to /dev/null, so a failure shows up in the test's output
  // only as the wait status reported below.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = daemontest::Spawn(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
       "/CN=" + name, "-days", "2", "-keyout", key, "-out", cert},
      daemontest::Environment({}, {}), &quiet);
  posix_spawn_file_actions_destroy(&quiet);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ADD_FAILURE() << "openssl req failed: " << st;
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // The files are read after openssl has ended, so they are complete. If it failed, the texts can
  // be empty, and an identity without them presents no certificate.
  return {slurp(cert), slurp(key)};
}

// A stub whose channel presents id's certificate (none for an empty id).
std::unique_ptr<::metricsdb::Metricsdb::Stub> stubAs(int port, const identity& id) {
  ::grpc::SslCredentialsOptions o;
  o.pem_root_certs = grpctest::LocalhostCerts().caPem;
  o.pem_private_key = id.key;
  o.pem_cert_chain = id.cert;
  ::grpc::ChannelArguments args;
  // The address dialled is a number, so the name to check against the daemon's certificate is set
  // to localhost.
  args.SetSslTargetNameOverride("localhost");
  // gRPC may share a connection between channels to the same address. A pool of its own gives this
  // channel a connection of its own, so the daemon judges the certificate in a new handshake and
  // with the authorities it has loaded by then.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return ::metricsdb::Metricsdb::NewStub(
      ::grpc::CreateCustomChannel(Sprintf("127.0.0.1:%d", port), ::grpc::SslCredentials(o), args));
}

// Looks through everything logged so far and not just what is new. The text must therefore be one
// that has not been logged before the step being waited for, or the wait ends too early.
bool logged(daemonProcess& d, const std::string& line) {
  return WaitUntil([&] { return d.Stderr().find(line) != std::string::npos; });
}

TEST_F(Daemon, BearerTokensFromAFileOwnerOnlyReloadedOnHangUp) {
  daemontest::TempDir dir;
  const std::string secret1 = "alpha-7f3a9c", secret2 = "beta-51d0e2";
  // The content is a valid token, so the mode 0644 alone is the reason for the refusal.
  const std::string open = dir.Write("open", secret1 + "\n", 0644);
  Outcome o = runToEnd({"-auth-token-file", open});
  EXPECT_EQ(1, o.status);
  EXPECT_EQ("quelt-zavazadira: " + open +
                ": token file must not be accessible by others, nor by the group "
                "unless root owns it and the group only reads (mode 0644)\n",
            o.err);

  const std::string m = measurement("tokens");
  // The comment line and the empty line are there to be skipped: they must neither count as tokens
  // nor make the file invalid.
  const std::string file = dir.Write("tokens", "# clients\n\n" + secret1 + "\n");
  serving s({"-auth-token-file", file, "-flush-interval", "100ms", "-log-to-stderr"});
  ASSERT_LISTENING(s);
  // One stub serves the whole test, including the calls after the reload. The token travels with
  // each call, so unlike a certificate it can be judged anew without a new connection.
  auto st = stub(s.port);
  struct Case {
    const char* name;
    std::map<std::string, std::string> md;
    std::string wantErr;  // empty: served
  };
  // The second token is refused now and accepted after the reload, which ties the change to the
  // signal. A token that is not yet known gets the same message as a nonsense one.
  for (const Case& c :
       {Case{"no token", {}, "missing bearer token"},
        Case{"wrong token", {{"authorization", "Bearer nope"}}, "invalid bearer token"},
        Case{"not yet loaded", {{"authorization", "Bearer " + secret2}}, "invalid bearer token"},
        Case{"right token", {{"authorization", "Bearer " + secret1}}, ""}}) {
    SCOPED_TRACE(c.name);
    // All cases send the same two points, so the rows waited for below come from the one case that
    // is served.
    const auto got = submitOn(*st, wirePoints(m, 1, 2), c.md);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(got.ok()) << text(got);
    } else {
      EXPECT_EQ(::grpc::StatusCode::UNAUTHENTICATED, got.error_code()) << text(got);
      EXPECT_EQ(c.wantErr, got.error_message());
    }
  }
  ASSERT_TRUE(waitRows(m, 2)) << s.d->Stderr();

  // A flood of refused calls is logged at a bounded rate, and what was left out is counted.
  constexpr int kFlood = 200;
  // The calls carry no points, and what they return does not matter: they are made for the log
  // lines that the refusals cause.
  for (int i = 0; i < kFlood; ++i) (void)submitOn(*st, {}, {{"authorization", "Bearer nope"}});
  EXPECT_TRUE(WaitUntil([&] {
    (void)submitOn(*st, {}, {{"authorization", "Bearer nope"}});
    // Every round of the wait makes one more refused call, so the logger has an occasion to print
    // its count even if the flood itself was over before a count was due.
    return s.d->Stderr().find(" log lines suppressed)\n") != std::string::npos;
  })) << s.d->Stderr();
  size_t refusedLines = 0;
  for (size_t at = 0;
       (at = s.d->Stderr().find("desc = invalid bearer token", at)) != std::string::npos; ++at) {
    // Counts the refusals logged one by one; the search goes on one character after each hit, so
    // no line is found twice. There were at least 201 refused calls with this message, and fewer
    // than 200 lines show that some were held back.
    ++refusedLines;
  }
  EXPECT_LT(refusedLines, static_cast<size_t>(kFlood));

  // A token added to the file works once SIGHUP has re-read it.
  dir.Write("tokens", secret1 + "\n" + secret2 + "\n");
  s.d->Signal(SIGHUP);
  // The signal is handled at some later moment, so the new token may be used only once this line
  // has appeared. The number in it shows that both tokens were read.
  ASSERT_TRUE(logged(*s.d, "Reloaded 2 tokens from " + file)) << s.d->Stderr();
  const auto second = submitOn(*st, wirePoints(m, 3, 2), {{"authorization", "Bearer " + secret2}});
  EXPECT_TRUE(second.ok()) << text(second);

  s.d->Signal(SIGTERM);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  // Seqs 1 and 2 came with the first token, 3 and 4 with the second. The refused calls added
  // nothing.
  EXPECT_EQ(4u, rows(m).size());
  EXPECT_THAT(s.d->Stderr(), HasSubstr("Unauthenticated desc = invalid bearer token"));
  // The second token was also presented while it was still unknown, so this covers the log lines
  // about refused calls as well as those about the reload.
  EXPECT_THAT(s.d->Stderr(), Not(HasSubstr(secret1)));
  EXPECT_THAT(s.d->Stderr(), Not(HasSubstr(secret2)));
}

TEST_F(Daemon, ClientCertificatesOfTheGivenAuthoritiesReloadedOnHangUp) {
  daemontest::TempDir dir;
  // An empty list of authorities must stop the start: it could not match any client, and the
  // operator has asked for certificates to be checked.
  Outcome o = runToEnd({"-ssl-client-ca-file", dir.Write("empty.pem", "")});
  EXPECT_EQ(1, o.status);
  EXPECT_EQ(
      "quelt-zavazadira: client authorities: no certificate in " + dir.Path() + "/empty.pem\n",
      o.err);

  const identity a = newIdentity(dir, "client-a"), b = newIdentity(dir, "client-b");
  const std::string cas = dir.Write("cas.pem", a.cert);
  const std::string m = measurement("mtls");
  serving s({"-ssl-client-ca-file", cas, "-flush-interval", "100ms", "-log-to-stderr"});
  ASSERT_LISTENING(s);
  // Each call makes a new channel and thus a new handshake, which is where the certificate is
  // judged. The point is the same every time, so this test looks at the status of the calls and
  // not at the number of rows.
  auto served = [&](const identity& id) {
    return submitOn(*stubAs(s.port, id), wirePoints(m, 1, 1)).ok();
  };
  EXPECT_FALSE(served({})) << "no certificate";
  EXPECT_FALSE(served(b)) << "another authority";
  EXPECT_TRUE(served(a));

  // The file is replaced and not extended: after the reload client-a must be refused, so the old
  // authorities have to go and not just gain a new one.
  dir.Write("cas.pem", b.cert);
  s.d->Signal(SIGHUP);
  ASSERT_TRUE(logged(*s.d, "Reloaded the client authorities from " + cas)) << s.d->Stderr();
  EXPECT_FALSE(served(a)) << "no longer trusted";
  EXPECT_TRUE(served(b));

  s.d->Signal(SIGTERM);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
}

// The key pair from files: refused when it is also in the environment or the key is open to
// others; re-read on SIGHUP, after which new connections get the new certificate; a pair that
// fails to load leaves the one before in use.
TEST_F(Daemon, KeyPairFilesReloadedOnHangUp) {
  daemontest::TempDir dir;
  const grpctest::TestCerts& first = grpctest::LocalhostCerts();
  const grpctest::TestCerts second = grpctest::NewCerts();
  const std::string cert = dir.Write("cert.pem", first.chainPem, 0644);
  const std::string key = dir.Write("key.pem", first.keyPem, 0600);
  // The same valid key with read permission for the group, so that its mode 0640 is the only thing
  // wrong with it.
  const std::string open = dir.Write("open.pem", first.keyPem, 0640);

  // The default environment already holds the pair, so the files are a second source. The daemon
  // refuses to choose between them, which is why the runs below clear the environment.
  Outcome o = runToEnd({"-ssl-key-cert-file", cert, "-ssl-key-file", key});
  EXPECT_EQ(1, o.status);
  EXPECT_THAT(o.err, StartsWith("Error parsing command-line flags: the SSL key certificate is "
                                "given both by -ssl-key-cert-file and by QUELT_SSL_KEY_CERT: "
                                "give one\n"));
  o = runToEnd({"-ssl-key-cert-file", cert, "-ssl-key-file", open}, Env{false, false, ""});
  EXPECT_EQ(1, o.status);
  EXPECT_THAT(o.err, HasSubstr("permissions 0640 for private key file " + open + " are too open"));
  // An error about a key file must not quote its content. The daemon's whole log is held to the
  // same rule at the end of the test.
  EXPECT_THAT(o.err, Not(HasSubstr("PRIVATE KEY")));

  daemonProcess d(
      {"-address", "localhost:0", "-influxdb-address", influxAddress(), "-log-to-stderr",
       "-ssl-key-cert-file", cert, "-ssl-key-file", key, "-listen-address-file", doorPath(dir)},
      Env{false, false, ""});
  const int port = daemontest::PortOf(d.WaitDoors(doorPath(dir))["address"]);
  ASSERT_NE(0, port) << d.Stderr();
  const std::string m = measurement("keyfiles");
  // A fresh channel makes a fresh connection, which gets the certificate in use now.
  auto served = [&](const std::string& ca) {
    // The client trusts just the authority passed in, so the call succeeds only if the daemon
    // presents a certificate from it. This is how the test tells which of the two pairs is in use.
    auto st = ::metricsdb::Metricsdb::NewStub(
        grpctest::NewGrpcppChannel(Sprintf("127.0.0.1:%d", port), ca));
    return submitOn(*st, wirePoints(m, 1, 1)).ok();
  };
  EXPECT_TRUE(served(first.caPem));
  EXPECT_FALSE(served(second.caPem));

  // A key that does not match the certificate keeps the pair loaded before.
  dir.Write("cert.pem", second.chainPem, 0644);
  // At this point the certificate file belongs to the second pair and the key file still to the
  // first, the state that an operator who replaces the files one after the other passes through.
  d.Signal(SIGHUP);
  ASSERT_TRUE(logged(d,
                     "Keeping the key pair loaded before: tls: private key does not match "
                     "public key"))
      << d.Stderr();
  EXPECT_TRUE(served(first.caPem));

  // Now both files belong to the second pair. The daemon looks again only when signalled, so
  // another SIGHUP is needed after the failed reload.
  dir.Write("key.pem", second.keyPem, 0600);
  d.Signal(SIGHUP);
  ASSERT_TRUE(logged(d, "Reloaded the key pair from " + cert + " and " + key)) << d.Stderr();
  // Both directions are checked: clients of the new authority get through and clients of the old
  // one no longer do, so the old certificate is not offered beside the new one.
  EXPECT_TRUE(served(second.caPem));
  EXPECT_FALSE(served(first.caPem));

  d.Signal(SIGTERM);
  EXPECT_EQ(0, d.ExitStatus()) << d.Stderr();
  EXPECT_THAT(d.Stderr(), Not(HasSubstr("PRIVATE KEY")));
}

// The text the InfluxDB writer gives for a point it cannot encode.
std::string writerError(const std::string& name, const Any& value, Time when) {
  auto [p, perr] = metrics::RawPoint(name, metrics::Fields{{"v", value}}, {}, when);
  // The prefixes "RawPoint: " and "New: " keep a failure of this helper from passing as the wanted
  // text, because the test requires the text to start with "error converting point format: ".
  if (perr) return "RawPoint: " + perr.Message();
  // Encoding fails before anything is sent, so no server is needed.
  auto [w, werr] = influxdb::NewEndpoint("metrics", {influxdb::Port(1)});
  if (werr) return "New: " + werr.Message();
  // The expected text comes from the same encoder that the writer uses, so the test follows its
  // wording instead of repeating it.
  return w->Submit(Background(), p).Message();
}

TEST_F(Daemon, UnwritablePointsFailTheirOwnCallAndTheBatchIsStored) {
  const std::string m = measurement("unwritable");
  // One batch for everything: it reaches InfluxDB only when the buffer is closed.
  serving s({"-flush-interval", "1h"});
  ASSERT_LISTENING(s);

  using V = ::metricsdb::Value;
  const Time ok = Time::Unix(1700000000, 0);
  // The same bad point in two forms: set fills the message that is sent to the daemon, while value
  // and when build the point for writerError. The two must describe the same thing, or the texts
  // compared at the end would differ.
  struct Bad {
    const char* what;
    std::function<void(V&)> set;
    Any value;
    Time when;
  };
  // Timestamps are stored as nanoseconds in a signed 64-bit integer, which reaches about
  // 9223372036 seconds, in the year 2262. 10413792000 seconds is beyond that.
  const Time y2300 = Time::Unix(10413792000, 0);  // 2300-01-01
  // Each entry is valid as a message but cannot be written to InfluxDB. Infinity has no form as a
  // field value, and 2^63 is one more than the largest signed 64-bit integer, 9223372036854775807.
  const std::vector<Bad> bads = {
      {"+Inf",
       [](V& v) {
         v.set_type(V::FLOAT64);
         v.set_double_value(std::numeric_limits<double>::infinity());
       },
       Any(std::numeric_limits<double>::infinity()), ok},
      {"uint64 2^63",
       [](V& v) {
         v.set_type(V::UINT64);
         v.set_uint64_value(uint64_t{1} << 63);
       },
       Any(uint64_t{1} << 63), ok},
      {"year 2300",
       [](V& v) {
         v.set_type(V::INT64);
         v.set_int64_value(1);
       },
       Any(int64_t{1}), y2300},
  };

  constexpr int kGoodClients = 4, kGoodPoints = 50;
  std::vector<std::thread> threads;
  // The vectors get their full size before the threads start, and each thread writes just its own
  // element. That needs no lock, and the results are read only after all threads have been joined.
  std::vector<::grpc::Status> goodStatus(kGoodClients), badStatus(bads.size());
  for (int c = 0; c < kGoodClients; ++c) {
    // Client c sends the seqs from c x 50 to c x 50 + 49, so the four clients cover 0 to 199
    // without overlap. The index is captured by value because the loop changes it while the
    // threads run.
    threads.emplace_back(
        [&, c] { goodStatus[c] = submit(s.port, wirePoints(m, c * kGoodPoints, kGoodPoints)); });
  }
  for (size_t b = 0; b < bads.size(); ++b) {
    threads.emplace_back([&, b] {
      ::metricsdb::Point p;
      p.set_name(m);
      bads[b].set((*p.mutable_fields())["v"]);
      p.mutable_timestamp()->set_seconds(bads[b].when.Unix());
      // The good point goes first, so the daemon has already taken it when the bad one ends the
      // call. Its seqs, 1000 to 1002, lie outside those of the good clients and make rows of their
      // own.
      badStatus[b] = submit(s.port, {wirePoint(m, 1000 + static_cast<int64_t>(b)), p});
    });
  }
  for (auto& t : threads) t.join();

  for (int c = 0; c < kGoodClients; ++c) EXPECT_TRUE(goodStatus[c].ok()) << text(goodStatus[c]);
  for (size_t b = 0; b < bads.size(); ++b) {
    SCOPED_TRACE(bads[b].what);
    EXPECT_EQ(::grpc::StatusCode::UNKNOWN, badStatus[b].error_code());
    const std::string want = writerError(m, bads[b].value, bads[b].when);
    // Makes sure that the expected text really is an encoding error. An empty text, from a point
    // that could be written after all, would fail here.
    EXPECT_THAT(want, StartsWith("error converting point format: "));
    EXPECT_EQ(want, badStatus[b].error_message());
  }

  // The stop closes the buffer and sends everything as one batch. With 4 x 50 points from the good
  // clients and 3 from the bad calls, 203 rows are expected; a bad point left in the batch could
  // have cost the others their place.
  s.d->Signal(SIGINT);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  // Every good point, including the one each bad call sent before its bad point.
  EXPECT_EQ(static_cast<size_t>(kGoodClients * kGoodPoints) + bads.size(), rows(m).size())
      << s.d->Stderr();
}

// The spool: what the daemon acknowledged is on disk, and reaches InfluxDB across a SIGKILL,
// an InfluxDB that is not there, and a stop that came first.

// The seq values stored in the measurement (each point has a timestamp of its own, so InfluxDB
// keeps one row per distinct point however often it was written).
std::set<int64_t> storedSeqs(const std::string& m) {
  auto [series, err] =
      influxdbtest::QuerySeries(influx(), "metrics", Sprintf("SELECT seq FROM \"%s\"", m));
  std::set<int64_t> out;
  // An error counts as nothing stored and does not fail the test, unlike in rows, because callers
  // ask again and again while the measurement may not exist yet.
  if (err) return out;  // no such measurement yet
  for (const auto& v : series.values) {
    // InfluxDB puts the time in the first column, so seq is the second.
    if (v.size() > 1) out.insert(std::stoll(v[1].text));
  }
  return out;
}

// A TCP relay on a port of 127.0.0.1 to InfluxDB, listening only once Up is called: until then
// a connection to the port is refused, as to an InfluxDB that is down (and nobody else can take
// the port meanwhile).
class relay {
 public:
  int Port() const { return port_.Port(); }
  // The order matters. The flag is set first, then shutdown wakes the acceptor out of accept4, and
  // the descriptor is closed only after that thread has ended, so its number cannot be reused
  // under it. The pumps come last, because until then the acceptor may still add to the list. If
  // Up was not called, there is nothing to stop.
  ~relay() {
    stopping_ = true;
    if (lfd_ >= 0) ::shutdown(lfd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (lfd_ >= 0) ::close(lfd_);
    // A pump ends when its connection does, so the programs using the relay must be gone by now.
    // In the test the relay is declared before the daemons and is therefore destroyed after them.
    for (auto& t : pumps_) t.join();
  }
  // Listens (false when it cannot) and relays each connection.
  bool Up() {
    lfd_ = port_.Listen();
    if (lfd_ < 0) return false;
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Accepting fails once the destructor has shut the listener down, and that ends the
        // thread.
        if (c < 0) return;
        if (stopping_) {
          ::close(c);
          return;
        }
        const int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in t = loopback(influx().port);
        // If InfluxDB cannot be reached, this one client is dropped and the relay goes on with the
        // next.
        if (::connect(u, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
          ::close(c);
          ::close(u);
          continue;
        }
        // Each direction ends by shutting down the other's writing, so both end.
        pumps_.emplace_back([c, u] { pump(c, u); });
        pumps_.emplace_back([c, u] {
          pump(u, c);
          ::close(c);
          ::close(u);
        });
      }
    });
    return true;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static void pump(int from, int to) {
    char buf[65536];
    ssize_t n;
    // Copies until the sender ends its side or reading fails. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; without it the SIGPIPE signal would end the whole test
    // program.
    while ((n = ::read(from, buf, sizeof buf)) > 0) {
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  daemontest::ClosedPort port_;
  int lfd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // the acceptor's until it has ended
};

// Clients sending calls of distinct points until told to stop; the seqs of the calls that
// ended OK.
struct loadClients {
  loadClients(int port, std::string m, int clients, int64_t perCall) {
    for (int c = 0; c < clients; ++c) {
      // The plain values are captured by copy because the threads outlive the constructor's
      // parameters. The shared counters are reached through this, so the object must stay where it
      // is while the clients run.
      threads.emplace_back([this, port, m, c, clients, perCall] {
        auto st = stub(port);
        // Each client walks through blocks of its own. With 4 clients and 100 points a call,
        // client 1 sends 100 to 199, then 500 to 599, then 900 to 999. No seq is sent twice, and
        // after a failed call the client moves on to its next block.
        for (int64_t first = c * perCall; !stop; first += clients * perCall) {
          if (submitOn(*st, wirePoints(m, first, perCall)).ok()) {
            std::lock_guard lock(mu);
            // Seqs are noted only after the call has ended OK. Points of a failed call may still
            // have been stored, so acked is the least that must be found later and not the exact
            // content.
            for (int64_t i = first; i < first + perCall; ++i) acked.insert(i);
          } else {
            failed++;
          }
        }
      });
    }
  }
  // A thread that is still joinable when it is destroyed ends the program, so a test that leaves
  // early through an ASSERT needs this.
  ~loadClients() { Stop(); }
  void Stop() {
    stop = true;
    for (auto& t : threads) {
      // Threads already joined are passed over, which lets a test call Stop itself and the
      // destructor call it again.
      if (t.joinable()) t.join();
    }
  }
  size_t Acked() {
    std::lock_guard lock(mu);
    return acked.size();
  }

  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::mutex mu;
  std::set<int64_t> acked;  // guarded by mu
  // Declared last, and filled in the constructor's body, so the threads find all the other members
  // ready.
  std::vector<std::thread> threads;
};

TEST_F(Daemon, WithASpoolEveryAcknowledgedPointSurvivesAKill) {
  const std::string m = measurement("spoolkill");
  daemontest::TempDir dir;
  const std::string spool = dir.Path() + "/spool";
  std::set<int64_t> acked;
  {
    serving s({"-spool-dir", spool, "-flush-interval", "100ms"});
    ASSERT_LISTENING(s);
    loadClients load(s.port, m, 4, 100);
    ASSERT_TRUE(WaitUntil([&] { return load.Acked() >= 10000; })) << s.d->Stderr();
    // SIGKILL cannot be caught, so the daemon gets no chance to flush or close anything. What
    // survives is what it had on disk when it acknowledged the calls.
    s.d->Signal(SIGKILL);
    // Waits until the process is gone, so it no longer writes to the spool when the next daemon
    // opens it. The status itself is of no interest.
    s.d->ExitStatus();
    // The clients go on calling until one call has failed, cut by the kill or refused after it.
    EXPECT_TRUE(WaitUntil([&] { return load.failed.load() > 0; })) << "no call failed";
    load.Stop();
    // Read without the lock, which is fine because Stop has joined all the threads that write to
    // it.
    acked = load.acked;
  }
  // A write the kill tore: the start cuts it off and sends the rest.
  std::string last;
  for (const auto& e : std::filesystem::directory_iterator(spool)) {
    // Takes the segment whose path sorts last as the newest one, which is where a write cut off by
    // a kill would be.
    if (e.path().extension() == ".seg") last = std::max(last, e.path().string());
  }
  ASSERT_FALSE(last.empty());
  // The bytes are added after whatever the daemon had written. The stream is a temporary and
  // closes at the end of the statement, so the file is complete before the second daemon starts.
  std::ofstream(last, std::ios::app | std::ios::binary) << "\x20torn";
  serving again({"-spool-dir", spool, "-flush-interval", "100ms", "-log-to-stderr"});
  ASSERT_LISTENING(again);
  ASSERT_TRUE(WaitUntil([&] { return storedSeqs(m).size() >= acked.size(); })) << again.d->Stderr();
  const std::set<int64_t> stored = storedSeqs(m);
  size_t missing = 0;
  // Adds one for each acknowledged seq that is not stored. The other direction is not checked,
  // because a call that the kill cut off may have had its points stored without an answer.
  for (int64_t seq : acked) missing += stored.count(seq) == 0;
  EXPECT_EQ(0u, missing) << "of " << acked.size() << " acknowledged points";
  again.d->Signal(SIGINT);
  EXPECT_EQ(0, again.d->ExitStatus()) << again.d->Stderr();
  // These lines show that the daemon really took the paths under test: it cut the damaged segment,
  // replayed the spool, and had nothing left in it at the end.
  EXPECT_THAT(again.d->Stderr(), HasSubstr("[buffer] Spool: " + last + ": cut "));
  EXPECT_THAT(again.d->Stderr(), HasSubstr("[buffer] Spool " + spool + ": replaying "));
  EXPECT_THAT(again.d->Stderr(), HasSubstr("; 0 points (")) << "the spool drained";
}

TEST_F(Daemon, WithASpoolPointsWaitForInfluxDBAcrossAStop) {
  const std::string m = measurement("spooldown");
  daemontest::TempDir dir;
  const std::string spool = dir.Path() + "/spool";
  relay up;  // nothing listens there yet: InfluxDB is down
  // The relay's port comes after the default -influxdb-address that serving puts first, and the
  // later value is the one used. Both daemons get the same list and so the same spool directory,
  // while each has its own directory for the address file.
  const std::vector<std::string> args = {
      "-spool-dir",      spool,   "-influxdb-address", Sprintf("127.0.0.1:%d", up.Port()),
      "-flush-interval", "100ms", "-shutdown-timeout", "1s",
      "-log-to-stderr"};
  {
    serving s(args);
    ASSERT_LISTENING(s);
    // Four calls with the seqs 0 to 249, 250 to 499, 500 to 749 and 750 to 999 make the 1000
    // points that the closing line must report.
    for (int64_t i = 0; i < 1000; i += 250) {
      const auto st = submit(s.port, wirePoints(m, i, 250));
      ASSERT_TRUE(st.ok()) << text(st);
    }
    // Stopped while InfluxDB is down: the points stay in the spool, and the last line says so.
    s.d->Signal(SIGINT);
    EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
    // Without a spool, points that cannot be written before the time-out are counted as discarded.
    // With one they are still on disk, so the number here must be 0.
    EXPECT_THAT(s.d->Stderr(), HasSubstr("discarded 0 points in 0 batches"));
    EXPECT_THAT(s.d->Stderr(), HasSubstr("; 1000 points ("));
  }
  serving s(args);
  ASSERT_LISTENING(s);
  // The seqs 1000 to 1499 are new to this daemon, so it has replayed and fresh points waiting at
  // the same time.
  const auto st = submit(s.port, wirePoints(m, 1000, 500));
  ASSERT_TRUE(st.ok()) << text(st);
  // The retry line proves that the daemon has tried to write and failed. Only then does the relay
  // start to listen, so the test covers the recovery and not just a first attempt that happens to
  // work.
  ASSERT_TRUE(WaitUntil([&] { return s.d->Stderr().find("retrying: ") != std::string::npos; }))
      << s.d->Stderr();
  EXPECT_TRUE(storedSeqs(m).empty());
  ASSERT_TRUE(up.Up());
  ASSERT_TRUE(WaitUntil([&] { return storedSeqs(m).size() >= 1500; })) << s.d->Stderr();
  s.d->Signal(SIGINT);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  EXPECT_EQ(1500u, storedSeqs(m).size());
  // Only the 1000 points left by the first daemon count as replayed; the 500 taken by this one do
  // not. The final 0 points say that the spool is empty again.
  EXPECT_THAT(s.d->Stderr(), HasSubstr("replayed 1000 points from the spool; 0 points ("));
}

}  // namespace
}  // namespace quelt::daemon
