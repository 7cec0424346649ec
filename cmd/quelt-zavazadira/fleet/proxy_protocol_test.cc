// The daemon behind a real HAProxy sending PROXY protocol v2 (send-proxy-v2) to its write API
// run with -proxy-protocol: the client's own address, not the balancer's, reaches its log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quelt-zavazadira/testing/daemon.h"
#include "metrics/influxdb/testing/server.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/time.h"
#include "platform/http/http.h"
#include "platform/net/net.h"

namespace quelt::daemon {
namespace {

using daemontest::Env;
using daemontest::Process;
using daemontest::TempDir;
using daemontest::WaitUntil;
using ::testing::HasSubstr;

// Gets an InfluxDB, then starts the daemon, then HAProxy, in that order because each needs the
// port of the one before. A single HTTP write of one good and one bad line goes through the proxy,
// and the reply, the stored rows and the daemon's log are checked in turn.
TEST(ProxyProtocol, TheDaemonBehindHAProxyLogsTheClientsAddress) {
  ASSERT_EQ(0, ::access("/usr/sbin/haproxy", X_OK)) << "haproxy is not installed (tools/setup.sh)";
  // Not a structured binding: clang 14 lambdas cannot capture one.
  const auto started = influxdbtest::Server();
  ASSERT_FALSE(started.err) << started.err;
  const influxdbtest::Instance& influx = started.value;
  TempDir dir;
  Process d(QUELT_DAEMON_BINARY,
            {"-address", "127.0.0.1:0", "-influxdb-address", Sprintf("127.0.0.1:%d", influx.port),
             "-influxdb-listen-address", "127.0.0.1:0", "-influxdb-listen-plaintext",
             "-proxy-protocol", "-max-connections-per-ip", "8", "-flush-interval", "50ms",
             "-log-to-stderr", "-listen-address-file", dir.Path() + "/doors"});
  // The daemon was told to bind port 0, so the real port is known only from the file it writes.
  // HAProxy must point at the write API's door, not the one of -address.
  const int daemonPort =
      daemontest::PortOf(d.WaitDoors(dir.Path() + "/doors")["influxdb-listen-address"]);
  ASSERT_NE(0, daemonPort) << d.Stderr();

  // Declared outside the callback so that HAProxy keeps running after it returns and its stderr
  // can be shown on failure; still null if the callback never got that far.
  std::unique_ptr<Process> haproxy;
  auto lease = daemontest::StartOnLeasedPort([&](int port) {
    const std::string path = dir.Write(
        "haproxy.cfg", Sprintf("defaults\n    mode tcp\n    timeout connect 2s\n"
                               "    timeout client 1m\n    timeout server 1m\n"
                               "frontend api\n    bind 127.0.0.1:%d\n    default_backend daemon\n"
                               "backend daemon\n    server d1 127.0.0.1:%d send-proxy-v2\n",
                               port, daemonPort));
    // With -db HAProxy stays in the foreground, so this Process holds the proxy itself.
    haproxy = std::make_unique<Process>(
        "/usr/sbin/haproxy", std::vector<std::string>{"-db", "-f", path}, Env{false, false, ""});
    return haproxy->WaitListening(port);
  });
  ASSERT_TRUE(lease) << (haproxy ? haproxy->Stderr() : "");

  auto [c, derr] = net::DialTCP(Background(), Sprintf("127.0.0.1:%d", lease->Port()));
  ASSERT_FALSE(derr) << derr;
  (void)c->SetDeadline(std::chrono::steady_clock::now() + daemontest::kLimit);
  // The process id and a clock remainder make the name differ between runs, so older rows in the
  // shared database cannot upset the count of one below.
  const std::string m = Sprintf("proxy_protocol_%d_%d", static_cast<int>(::getpid()),
                                static_cast<int>(Time::Now().UnixNano() % 1000000));
  http::Request req;
  req.method = "POST";
  req.target = "/write?db=metrics";
  req.host = "localhost";
  // One point stored, one refused: the refusal is logged with the client's address.
  req.body = m + " value=1\n" + m + " value=\n";
  ASSERT_FALSE(http::WriteRequest(*c, req));
  auto [resp, rerr] = http::ReadResponse(*c, "POST");
  ASSERT_FALSE(rerr) << rerr << d.Stderr();
  EXPECT_EQ(400, resp.statusCode);
  // The 400 covers the bad line only; the good one must still turn up, perhaps after a flush,
  // hence the polling.
  EXPECT_TRUE(WaitUntil([&] {
    auto [series, err] =
        influxdbtest::QuerySeries(influx, "metrics", Sprintf("SELECT * FROM \"%s\"", m));
    return !err && series.values.size() == 1;
  }));

  const std::string client = c->LocalAddr()->String();
  (void)c->Close();
  d.Signal(SIGINT);
  EXPECT_EQ(0, d.ExitStatus());
  EXPECT_THAT(d.Stderr(), HasSubstr("Refused 1 line(s) of a write from " + client + ";"));
}

}  // namespace
}  // namespace quelt::daemon
