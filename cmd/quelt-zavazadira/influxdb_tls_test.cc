// The daemon writing to InfluxDB over HTTPS: Debian's InfluxDB serving HTTPS (the CTest
// fixture), a stand-in server that asks for a client certificate, the TLS files checked at start
// and read again on SIGHUP.

#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/testing/daemon.h"
#include "metrics/influxdb/testing/server.h"
#include "metrics/influxdb/testing/tls_server.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb.grpc.pb.h"
#include "platform/base/fmt.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/grpcpp_peer.h"

namespace quelt::daemon {
namespace {

using daemontest::kLimit;
using daemontest::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file into a string. A file that cannot be opened gives an empty string rather
// than an error, so a wrong path shows up later, as a file without a certificate.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The daemon, logging to standard error, on a port the system picks.
struct tlsDaemon {
  // The arguments of a test follow the common ones. The doors file tells which ports the system
  // picked; the tests check that port is not 0 before they go on, and print the log if it is.
  tlsDaemon(std::vector<std::string> more, daemontest::Env env = {}) {
    std::vector<std::string> args = {
        "-address",       "localhost:0",          "-flush-interval",    "100ms",
        "-log-to-stderr", "-listen-address-file", dir.Path() + "/doors"};
    args.insert(args.end(), more.begin(), more.end());
    d = std::make_unique<daemontest::Process>(QUELT_DAEMON_BINARY, args, std::move(env));
    auto doors = d->WaitDoors(dir.Path() + "/doors");
    port = daemontest::PortOf(doors["address"]);
    // Looked up with count first, because operator[] would insert an empty entry. metricsPort
    // stays 0 unless the test passes -metrics-address, and ready() needs it.
    if (doors.count("metrics-address")) metricsPort = daemontest::PortOf(doors["metrics-address"]);
  }
  // /readyz's status and text.
  influxdbtest::Reply ready() const {
    // A request that fails gives status 0 with the error as its text, so a caller that polls for
    // 200 tries again instead of failing at once.
    influxdbtest::Instance at;
    at.port = metricsPort;
    auto [r, err] = influxdbtest::Request(at, "GET", "/readyz");
    if (err) return {0, err.Message()};
    return r;
  }
  // Polls the log, since the daemon writes it from its own process at its own pace; false when the
  // text has not come by the time WaitUntil gives up.
  bool logged(const std::string& text) const {
    return WaitUntil([&] { return d->Stderr().find(text) != std::string::npos; });
  }

  // Declared before d, so it is destroyed after it: the directory with the doors file outlives the
  // process object.
  daemontest::TempDir dir;
  std::unique_ptr<daemontest::Process> d;
  int port = 0;
  int metricsPort = 0;
};

// Sends points seq from..to-1 of measurement m in one call; its status.
::grpc::Status submit(int port, const std::string& m, int from, int to) {
  auto stub = ::metricsdb::Metricsdb::NewStub(
      grpctest::NewGrpcppChannel(Sprintf("127.0.0.1:%d", port), grpctest::LocalhostCerts().caPem));
  ::grpc::ClientContext ctx;
  // A daemon that hangs ends the call with an error at the deadline instead of blocking the test.
  ctx.set_deadline(std::chrono::system_clock::now() + kLimit);
  google::protobuf::Empty reply;
  auto w = stub->Submit(&ctx, &reply);
  for (int seq = from; seq < to; ++seq) {
    ::metricsdb::Point p;
    p.set_name(m);
    auto& v = (*p.mutable_fields())["seq"];
    v.set_type(::metricsdb::Value::INT64);
    v.set_int64_value(seq);
    // InfluxDB overwrites a point that has the same measurement, tags and time. One second per seq
    // keeps them apart (seq 250 is at 1700000250), so the number of rows stored equals the number
    // of points sent.
    p.mutable_timestamp()->set_seconds(1700000000 + seq);
    // Write returns false once the stream is broken; the reason comes from Finish below.
    if (!w->Write(p)) break;
  }
  // Ends the sending side; without it the server would go on waiting for points and Finish for the
  // server.
  w->WritesDone();
  return w->Finish();
}

class HTTPSInfluxDB : public ::testing::Test {
 protected:
  // Gives each test a database of its own, named after the test. It is dropped first, so that rows
  // left by an earlier run do not count in stored().
  void SetUp() override {
    auto [inst, err] = influxdbtest::HTTPSServer();
    ASSERT_FALSE(err) << err;
    ASSERT_FALSE(inst.caFile.empty()) << "the instance does not speak HTTPS";
    server_ = inst;
    at_ = Sprintf("127.0.0.1:%d", inst.port);
    db_ = std::string("t_tls_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_FALSE(influxdbtest::Query(server_, "", "DROP DATABASE " + db_).err);
    ASSERT_FALSE(influxdbtest::CreateDatabase(server_, db_));
  }

  // Counts the rows of m that have a seq. A failed query is noted with EXPECT, since ASSERT cannot
  // be used in a function that returns a value.
  size_t stored() {
    auto [series, err] = influxdbtest::QuerySeries(server_, db_, "SELECT seq FROM m");
    EXPECT_FALSE(err) << err;
    return series.values.size();
  }

  influxdbtest::Instance server_;
  std::string at_;  // 127.0.0.1:port
  std::string db_;
};

// The authority from QUELT_INFLUXDB_CA_FILE: every point stored, over HTTPS, as the start-up
// lines say; the password never shown.
TEST_F(HTTPSInfluxDB, StoresEveryPointTrustingTheGivenAuthority) {
  // A text that appears nowhere else, so that finding it in the log can only mean that the
  // password was written there.
  const std::string password = "hunter2-over-tls";
  tlsDaemon s({"-influxdb-address", "https://" + at_, "-influxdb-database", db_,
               "-influxdb-username", "writer", "-influxdb-password", password},
              {.keyCert = true,
               .key = true,
               .keyText = "",
               .more = {"QUELT_INFLUXDB_CA_FILE=" + server_.caFile}});
  ASSERT_NE(0, s.port) << s.d->Stderr();
  // Compared as one piece, which also fixes the order of the lines. The last one shows that the
  // variable of the environment ends up in the setting of the flag.
  EXPECT_THAT(s.d->Stderr(), HasSubstr("Connecting to InfluxDB via https://" + at_ +
                                       "/\ninfluxdb-timeout=1m0s\ninfluxdb-username=writer\n"
                                       "influxdb-ca-file=" +
                                       server_.caFile + "\n"));
  // Stops after "1." so that any 1.x server passes.
  EXPECT_TRUE(s.logged("InfluxDB at https://" + at_ + " answers, version 1.")) << s.d->Stderr();
  // Four calls: seq 0 to 249, 250 to 499, 500 to 749 and 750 to 999, so 1000 distinct points.
  for (int from = 0; from < 1000; from += 250) {
    const ::grpc::Status st = submit(s.port, "m", from, from + 250);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  // A call succeeds when its points are accepted, and the write to InfluxDB follows later, hence
  // the polling.
  EXPECT_TRUE(WaitUntil([&] { return stored() == 1000; })) << stored() << "\n" << s.d->Stderr();
  // The log is searched again after the exit, so that the lines of the stop are covered as well.
  s.d->Signal(SIGTERM);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  EXPECT_THAT(s.d->Stderr(), Not(HasSubstr(password)));
  EXPECT_THAT(s.d->Stderr(), Not(HasSubstr("Error submitting")));
}

// A server whose certificate the daemon cannot trust gets nothing, and the log says why at the
// start and at the write; SIGHUP re-reads the authority file: one that holds no certificate is
// refused and the one before kept, the right one is put in use.
TEST_F(HTTPSInfluxDB, AnUntrustedServerIsRefusedUntilTheRightAuthorityIsReloaded) {
  daemontest::TempDir dir;
  // A freshly made authority, which did not issue the certificate of the InfluxDB server.
  const std::string caFile = dir.Write("ca.pem", grpctest::NewCerts().caPem, 0644);
  tlsDaemon s({"-influxdb-address", "https://" + at_, "-influxdb-database", db_,
               "-influxdb-ca-file", caFile, "-metrics-address", "127.0.0.1:0"});
  ASSERT_NE(0, s.port) << s.d->Stderr();
  const std::string refused =
      "TLS handshake refused: SSL certificate problem: unable to get local issuer certificate";
  // The line of the check at start-up, which tells a TLS failure from a server that does not
  // answer.
  EXPECT_TRUE(s.logged("Warning: the TLS connection to InfluxDB at https://" + at_ +
                       " fails: Get \"https://" + at_ + "/ping\": " + refused))
      << s.d->Stderr();
  // A certificate no retry can fix: not ready, from the start, naming it.
  influxdbtest::Reply r = s.ready();
  // A standing refusal is looked at before the time since the last contact, so the 503 does not
  // wait for the readiness window to pass.
  EXPECT_EQ(503, r.status) << r.body;
  EXPECT_THAT(r.body, HasSubstr("the TLS connection to InfluxDB at https://" + at_ + " fails"));
  // The call is answered once the points are accepted; that they cannot be written shows in the
  // log and in the counters, not in the status.
  ASSERT_TRUE(submit(s.port, "m", 0, 10).ok());
  EXPECT_TRUE(s.logged("Error submitting buffer: Post \"https://" + at_ + "/write?"))
      << s.d->Stderr();
  // Looks for the end of the write's address, the reason and the line break together, so nothing
  // may follow the reason.
  EXPECT_THAT(s.d->Stderr(), HasSubstr("&rp=\": " + refused + "\n"));
  // The batch is given up at its first attempt, because the same certificate would be refused
  // again.
  EXPECT_THAT(s.d->Stderr(), Not(HasSubstr("retrying")));
  EXPECT_EQ(0u, stored());

  // Written to the same path, since SIGHUP reads the files named at start-up again.
  dir.Write("ca.pem", "not a certificate\n", 0644);
  s.d->Signal(SIGHUP);
  // Waiting for this line also keeps the two reloads apart: without it, the right file could be in
  // place before the first signal was handled.
  EXPECT_TRUE(s.logged("Keeping the InfluxDB TLS files loaded before: -influxdb-ca-file " + caFile +
                       ": no certificate found"))
      << s.d->Stderr();
  dir.Write("ca.pem", slurp(server_.caFile), 0644);
  s.d->Signal(SIGHUP);
  EXPECT_TRUE(s.logged("Reloaded the InfluxDB TLS files " + caFile)) << s.d->Stderr();
  // New seq values. Points 0 to 9 were given up before, so the count below reaches 10 and not 20.
  ASSERT_TRUE(submit(s.port, "m", 10, 20).ok());
  EXPECT_TRUE(WaitUntil([&] { return stored() == 10; })) << stored() << "\n" << s.d->Stderr();
  // The earlier refusal stops counting after a later write or check succeeds, which may take a
  // moment.
  EXPECT_TRUE(WaitUntil([&] { return s.ready().status == 200; })) << s.ready().body;

  s.d->Signal(SIGTERM);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  // The 20 points are those of both calls: seq 0 to 9 failed as one batch, seq 10 to 19 were
  // written as another.
  EXPECT_THAT(
      s.d->Stderr(),
      HasSubstr(
          "accepted 20 points; written 10 points in 1 batches; failed 10 points in 1 batches;"));
}

// Every server of a list is reached by its own scheme with the same files: here the HTTPS
// InfluxDB and a stand-in whose certificate another authority of the file issued, beside a
// plain InfluxDB.
TEST_F(HTTPSInfluxDB, EveryServerOfAListWithTheSameFiles) {
  daemontest::TempDir dir;
  const grpctest::TestCerts& localhost = grpctest::LocalhostCerts();
  influxdbtest::TLSServer standIn(localhost.chainPem, localhost.keyPem);
  auto [found, perr] = influxdbtest::Server(false);
  ASSERT_FALSE(perr) << perr;
  const influxdbtest::Instance plain = found;
  // The fixture prepared the database on the HTTPS server alone; the daemon uses one database name
  // for the whole list, so the plain server needs it too.
  ASSERT_FALSE(influxdbtest::Query(plain, "", "DROP DATABASE " + db_).err);
  ASSERT_FALSE(influxdbtest::CreateDatabase(plain, db_));
  const std::string standInAt = Sprintf("https://localhost:%d", standIn.port());
  const std::string plainAt = Sprintf("127.0.0.1:%d", plain.port);
  tlsDaemon s({"-influxdb-address", "https://" + at_ + "," + standInAt + "," + plainAt,
               "-influxdb-database", db_, "-influxdb-ca-file",
               dir.Write("ca.pem", slurp(server_.caFile) + localhost.caPem, 0644)});
  ASSERT_NE(0, s.port) << s.d->Stderr();
  for (const std::string& server : {"https://" + at_, standInAt, "http://" + plainAt}) {
    EXPECT_THAT(s.d->Stderr(), HasSubstr("Connecting to InfluxDB via " + server + "/\n"));
  }
  ASSERT_TRUE(submit(s.port, "m", 0, 50).ok());
  EXPECT_TRUE(WaitUntil([&] { return stored() == 50; })) << stored() << "\n" << s.d->Stderr();
  auto plainStored = [&] {
    auto [series, err] = influxdbtest::QuerySeries(plain, db_, "SELECT seq FROM m");
    return series.values.size();
  };
  EXPECT_TRUE(WaitUntil([&] { return plainStored() == 50; })) << s.d->Stderr();
  EXPECT_TRUE(WaitUntil([&] {
    for (const std::string& r : standIn.requests()) {
      if (r.starts_with("POST /write?")) return true;
    }
    return false;
  })) << s.d->Stderr();
  EXPECT_THAT(standIn.handshakeErrors(), ::testing::IsEmpty());
  s.d->Signal(SIGTERM);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
}

// A server that asks for a client certificate gets the one of the files (an EC key, mode 0600).
TEST(HTTPSClientCertificate, PresentedFromTheFiles) {
  daemontest::TempDir dir;
  const grpctest::TestCerts& server = grpctest::LocalhostCerts();
  const grpctest::TestCerts id = grpctest::NewCerts({"writer"}, {}, "clientAuth");
  influxdbtest::TLSServer mtls(server.chainPem, server.keyPem, id.caPem);
  // The key is written with mode 0600, because a key file with mode 0644 stops the start-up, as
  // the test of the TLS files shows.
  tlsDaemon s({"-influxdb-address", Sprintf("https://localhost:%d", mtls.port()),
               "-influxdb-ca-file", dir.Write("ca.pem", server.caPem, 0644),
               "-influxdb-client-cert-file", dir.Write("client.pem", id.chainPem, 0644),
               "-influxdb-client-key-file", dir.Write("client.key", id.keyPem, 0600)});
  ASSERT_NE(0, s.port) << s.d->Stderr();
  ASSERT_TRUE(submit(s.port, "m", 0, 3).ok());
  auto wrote = [&] {
    for (const std::string& r : mtls.requests()) {
      if (r.starts_with("POST /write?")) return true;
    }
    return false;
  };
  // A write request can be recorded only after the handshake, so seeing one means that the
  // certificate was presented and accepted.
  EXPECT_TRUE(WaitUntil(wrote)) << s.d->Stderr();
  EXPECT_THAT(mtls.handshakeErrors(), ::testing::IsEmpty());
  s.d->Signal(SIGTERM);
  EXPECT_EQ(0, s.d->ExitStatus()) << s.d->Stderr();
  EXPECT_THAT(s.d->Stderr(), Not(HasSubstr("PRIVATE KEY")));
}

// A TLS file that cannot be used stops the start-up, before anything is started, with one line
// naming the flag and the file.
TEST(TLSFiles, AreCheckedBeforeAnythingStarts) {
  daemontest::TempDir dir;
  const grpctest::TestCerts a = grpctest::NewCerts({"writer"}, {}, "clientAuth");
  // Made like a, but with another key; only the key is used, as the one that does not match the
  // certificate of a.
  const grpctest::TestCerts b = grpctest::NewCerts({"writer"}, {}, "clientAuth");
  const std::string ca = dir.Write("ca.pem", a.caPem, 0644);
  const std::string empty = dir.Write("empty.pem", "", 0644);
  const std::string cert = dir.Write("c.pem", a.chainPem, 0644);
  const std::string key = dir.Write("k.pem", a.keyPem, 0600);
  const std::string otherKey = dir.Write("other.key", b.keyPem, 0600);
  // Holds the right key for the certificate, so the mode of the file is the one thing left to
  // refuse.
  const std::string openKey = dir.Write("open.key", a.keyPem, 0644);
  const std::string missing = dir.Path() + "/missing.pem";
  // Nothing needs to listen at this address: the start-up ends before a connection is tried.
  const std::string https = "https://127.0.0.1:1";
  // Each row breaks one rule and gives the text expected for it: files that are missing, empty,
  // too open or mismatched, a certificate without its key, an authority without an https address,
  // and an https address with a path.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-influxdb-address", https, "-influxdb-ca-file", missing},
       "-influxdb-ca-file " + missing + ": unable to read certificate file: open " + missing +
           ": no such file or directory"},
      {{"-influxdb-address", https, "-influxdb-ca-file", empty},
       "-influxdb-ca-file " + empty + ": no certificate found"},
      {{"-influxdb-address", https, "-influxdb-client-cert-file", empty,
        "-influxdb-client-key-file", key},
       "-influxdb-client-cert-file " + empty + ": no certificate found"},
      {{"-influxdb-address", https, "-influxdb-client-cert-file", cert, "-influxdb-client-key-file",
        openKey},
       "-influxdb-client-key-file: permissions 0644 for private key file " + openKey +
           " are too open"},
      {{"-influxdb-address", https, "-influxdb-client-cert-file", cert, "-influxdb-client-key-file",
        otherKey},
       "-influxdb-client-key-file " + otherKey +
           ": the private key does not match the certificate of -influxdb-client-cert-file " +
           cert},
      {{"-influxdb-address", https, "-influxdb-client-cert-file", cert},
       "-influxdb-client-cert-file and -influxdb-client-key-file go together: give both or "
       "neither"},
      {{"-influxdb-address", "127.0.0.1:1", "-influxdb-ca-file", ca},
       "-influxdb-ca-file is given, but no -influxdb-address is https://"},
      {{"-influxdb-address", "https://127.0.0.1:1/write"},
       "influxdb-address: element 1 (https://127.0.0.1:1/write): an https address must not have "
       "a path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.args;
    args.push_back("-log-to-stderr");
    daemontest::Process p(QUELT_DAEMON_BINARY, args);
    EXPECT_EQ(1, p.ExitStatus());
    EXPECT_THAT(p.Stderr(), HasSubstr(c.message));
    // This line is printed during a normal start-up, so its absence shows that the check came
    // first.
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("Connecting to InfluxDB")));
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("PRIVATE KEY")));
  }
}

}  // namespace
}  // namespace quelt::daemon
