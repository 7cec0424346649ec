/*
 * Drives the metrics client end to end over loopback connections and checks what arrives, what
 * error comes back and how many attempts it took. Most tests start a server around an in-memory
 * sink, build a client whose configuration trusts the test authority, submit points, then read the
 * sink, the returned error or the recorded log lines. The sinks are written by the server's
 * threads and read by the test thread, so each guards its points with a mutex. One test puts the
 * gRPC C++ library's own server in place of ours to look at the raw messages. Dialling, retrying
 * and moving between servers are seen only through counts, log lines and timing.
 */
#include "metrics/metricsdb/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "listenutil/listenutil.h"
#include "log/testing/recorder.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb.grpc.pb.h"
#include "metrics/metricsdb/server.h"
#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/grpc/status.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/grpcpp_peer.h"
#include "platform/http/http.h"
#include "platform/net/net.h"
#include "platform/testing/closed_port.h"

namespace quelt::metricsdb {
namespace {

using ::testing::HasSubstr;

// Keeps every point it is given; refuses the points named in refuse with "no room for <name>".
class recorder final : public metrics::Interface {
 public:
  explicit recorder(std::string refuse = "") : refuse_(std::move(refuse)) {}
  // The refusal is an ordinary error without a gRPC code, which the client then sees as Unknown.
  // The name is compared before the lock is taken, which is fine because refuse_ never changes
  // after construction.
  Error Submit(const Context&, const metrics::Point& p) override {
    if (p.Name() == refuse_) return Errorf("no room for %s", p.Name());
    std::lock_guard lock(mu_);
    points_.push_back(p);
    return {};
  }
  std::vector<metrics::Point> Points() const {
    std::lock_guard lock(mu_);
    return points_;
  }

 private:
  const std::string refuse_;
  // Mutable so that the const readers can lock it while a server thread may still be adding
  // points.
  mutable std::mutex mu_;
  std::vector<metrics::Point> points_;
};

// A recorder that refuses the failAt-th point it is given (counting from 1) once, as a stopping
// server does: Unavailable, after taking the points before it.
class flaky final : public metrics::Interface {
 public:
  explicit flaky(int failAt) : failAt_(failAt) {}
  Error Submit(const Context&, const metrics::Point& p) override {
    std::lock_guard lock(mu_);
    // The count goes up before the comparison and is not reset between calls, so exactly one point
    // is refused in the sink's life. With failAt 3, points 1 and 2 are kept, the third is refused,
    // and whatever a repeated call sends is kept.
    if (++seen_ == failAt_) return grpc::NewStatusError(grpc::Code::Unavailable, "stopping");
    points_.push_back(p);
    return {};
  }
  // Reads the first field of each point as an int64, so it needs points that have one, such as
  // those of seqPoints. Order and duplicates are preserved, which is what lets a test see a call
  // that was sent twice.
  std::vector<int64_t> Seqs() const {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (const auto& p : points_) out.push_back(p.FieldsView().begin()->second.Int64());
    return out;
  }

 private:
  const int failAt_;
  mutable std::mutex mu_;
  int seen_ = 0;
  std::vector<metrics::Point> points_;
};

// Refuses the first point of each of the first calls with code and text, as a daemon without
// room does, then keeps the points it is given.
class refusing final : public metrics::Interface {
 public:
  refusing(int refusals, grpc::Code code, std::string text)
      : refusals_(refusals), code_(code), text_(std::move(text)) {}
  Error Submit(const Context&, const metrics::Point& p) override {
    std::lock_guard lock(mu_);
    // A first field of 1 marks the start of a call, because seqPoints numbers from 1. The && keeps
    // calls_ from counting the later points of a call. With two refusals, calls 1 and 2 fail on
    // their first point and call 3 is kept whole.
    if (p.FieldsView().begin()->second.Int64() == 1 && ++calls_ <= refusals_) {
      return grpc::NewStatusError(code_, text_);
    }
    points_.push_back(p);
    return {};
  }
  // The calls that reached the server.
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Points() const {
    std::lock_guard lock(mu_);
    return points_.size();
  }

 private:
  const int refusals_;
  const grpc::Code code_;
  const std::string text_;
  mutable std::mutex mu_;
  int calls_ = 0;
  std::vector<metrics::Point> points_;
};

// Server options that present the shared localhost chain and key. running::config trusts the
// authority from the same set, so the two must keep using the same certificates or the handshakes
// fail.
std::vector<Option> withCerts(std::shared_ptr<metrics::Interface> m) {
  const auto& c = grpctest::LocalhostCerts();
  return {SSLCertAndKey(c.chainPem, c.keyPem), Metrics(std::move(m))};
}

// A listener that counts the connections it accepted.
class countingListener final : public net::Listener {
 public:
  explicit countingListener(std::shared_ptr<net::Listener> inner) : inner_(std::move(inner)) {}
  // Only a successful accept counts; an error passes through unchanged and leaves the number
  // alone.
  Result<std::shared_ptr<net::Conn>> Accept() override {
    auto r = inner_->Accept();
    if (!r.err) ++accepted_;
    return r;
  }
  Error Close() override { return inner_->Close(); }
  std::shared_ptr<const net::Addr> Addr() const override { return inner_->Addr(); }
  int Accepted() const { return accepted_; }

 private:
  const std::shared_ptr<net::Listener> inner_;
  // Atomic because the serving thread increments it while the test thread may read it.
  std::atomic<int> accepted_{0};
};

// Our server on a free loopback port, or behind a WebSocket path, until the fixture ends.
class running {
 public:
  // Panics when the setup fails, since a constructor has no error to return. The socket already
  // listens when this returns, so a client can dial at once without waiting for the serving thread
  // to reach its first accept.
  running(std::shared_ptr<metrics::Interface> m, bool websocket = false) {
    auto [s, err] = NewServer(withCerts(std::move(m)));
    if (err) Panic(err.Message());
    server_ = s;
    auto [tcp, lerr] = net::ListenTCP("127.0.0.1:0");
    if (lerr) Panic(lerr.Message());
    // Port 0 lets the system choose a free port, so the real address has to be read back from the
    // listener.
    const std::string hostPort = tcp->Addr()->String();
    std::shared_ptr<net::Listener> lis = tcp;
    if (websocket) {
      // Here the HTTP server owns the TCP listener. Its handler at /metrics passes upgraded
      // connections to the WebSocket listener, and that is the one our server accepts from.
      auto [ws, handler] = listenutil::WebsocketListener(nullptr);
      mux_.Handle("/metrics", handler);
      http_ = std::make_unique<http::Server>(mux_.AsHandler());
      httpServing_ = Thread([this, tcp = tcp] { (void)http_->Serve(tcp); });
      lis = std::make_shared<listenutil::WSListener>(ws);
      address_ = "ws://" + hostPort + "/metrics";
    } else {
      address_ = hostPort;
    }
    // Has to be set before the thread below starts, because the thread reaches the listener
    // through this.
    counted_ = std::make_shared<countingListener>(lis);
    serving_ = Thread([this] { (void)server_->Serve(counted_); });
  }
  // The connections the server accepted (the TCP ones: a WebSocket's is the HTTP server's).
  int Accepted() const { return counted_->Accepted(); }
  // Sends GOAWAY, lets running calls end and stops listening.
  void GracefulStop() { server_->GracefulStop(); }
  const std::string& Address() const { return address_; }

  // Each server is stopped before its thread is joined, since the join waits for Serve to return.
  // Both threads use members through this, so they must have ended before the members are
  // destroyed.
  ~running() {
    server_->Stop();
    serving_.Join();
    if (http_) {
      (void)http_->Close();
      httpServing_.Join();
    }
  }

  // A configuration for this server, trusting its authority.
  std::shared_ptr<ClientConfig> Config() const { return config(address_); }

  // Static so that a test can also describe an address that no running object serves, such as a
  // closed port or the gRPC C++ server.
  static std::shared_ptr<ClientConfig> config(const std::string& address) {
    auto [a, err] = address::New(address);
    if (err) Panic(err.Message());
    auto c = std::make_shared<ClientConfig>();
    c->Address = a;
    c->SSLCert = grpctest::LocalhostCerts().caPem;
    return c;
  }

 private:
  std::shared_ptr<Server> server_;
  std::shared_ptr<countingListener> counted_;
  std::string address_;
  Thread serving_;
  http::ServeMux mux_;
  std::unique_ptr<http::Server> http_;
  Thread httpServing_;
};

// For clients that must come into being: an error panics. Tests of refused options call NewClient
// directly and look at its error.
std::shared_ptr<Client> newClient(const std::shared_ptr<const ClientConfig>& c,
                                  std::vector<ClientOption> opts = {}) {
  auto [client, err] = NewClient(Context(), c, opts);
  if (err) Panic(err.Message());
  return client;
}

// The timestamp is fixed by default, so points built from the same arguments do not differ by the
// moment they were made.
metrics::Point point(std::string name, metrics::Fields fields, metrics::Tags tags = {},
                     Time ts = Time::Unix(1700000000, 5)) {
  auto [p, err] = metrics::RawPoint(name, fields, tags, ts);
  if (err) Panic(err.Message());
  return p;
}

// A field of each of the fifteen kinds, at values that show sign, width and precision.
metrics::Fields everyKind() {
  // The integers sit at the limits of their widths, except int, which needs more than 32 bits, and
  // uint64, which is one above the largest int64. The time is one nanosecond before the Unix epoch
  // and the duration is -1.500000001 s, so both test how a negative value splits into seconds and
  // nanoseconds.
  return {
      {"int", Any(Int(-9000000000))},
      {"int8", Any(int8_t{-128})},
      {"int16", Any(int16_t{-32768})},
      {"int32", Any(int32_t{-2147483647 - 1})},
      {"int64", Any(int64_t{-9223372036854775807 - 1})},
      {"uint", Any(Uint(18446744073709551615u))},
      {"uint8", Any(uint8_t{255})},
      {"uint16", Any(uint16_t{65535})},
      {"uint32", Any(uint32_t{4294967295u})},
      {"uint64", Any(uint64_t{9223372036854775808u})},
      {"bool", Any(true)},
      {"float64", Any(-0.125)},
      {"string", Any("a \"quoted\", text\n")},
      {"when", Any(Time::Unix(-1, 999999999))},
      {"duration", Any(Duration(-1500000001))},
  };
}

TEST(Client, EveryKindReachesOurServerUnchanged) {
  auto rec = std::make_shared<recorder>();
  running r(rec);
  const auto p =
      point("cpu", everyKind(), {{"host", "a b"}, {"empty", ""}}, Time::Unix(-62135596799, 1));
  // Each setting gets a client of its own but they share one server and one recorder, hence the
  // three points expected below.
  for (const auto& compressor : {"snappy", "gzip", ""}) {
    SCOPED_TRACE(compressor);
    auto c = newClient(r.Config(), {Compressor(compressor)});
    ASSERT_EQ(Error(), c->Submit(Context(), p));
    (void)c->Close();
  }
  const auto got = rec->Points();
  ASSERT_EQ(3u, got.size());
  for (const auto& g : got) {
    EXPECT_EQ("cpu", g.Name());
    EXPECT_EQ(p.FieldsView(), g.FieldsView());
    // Checks the kinds one by one as well, so that a value that came back in another width is
    // reported with the name of its field.
    for (const auto& [key, value] : g.FieldsView()) {
      EXPECT_EQ(p.FieldsView().Find(key)->kind(), value.kind()) << key;
    }
    EXPECT_EQ(p.TagsView(), g.TagsView());
    EXPECT_EQ(p.Timestamp(), g.Timestamp());
  }
}

// The gRPC C++ library's server as the peer: what arrives on the wire, message by message.
class wireRecorder final : public ::metricsdb::Metricsdb::Service {
 public:
  ::grpc::Status Submit(::grpc::ServerContext*, ::grpc::ServerReader<::metricsdb::Point>* reader,
                        google::protobuf::Empty*) override {
    ::metricsdb::Point p;
    // Gathers the messages of one stream and files them as a single entry when the client has
    // finished sending. The outer vector therefore counts calls and the inner ones count points.
    std::vector<::metricsdb::Point> call;
    while (reader->Read(&p)) call.push_back(p);
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    return ::grpc::Status::OK;
  }
  std::vector<std::vector<::metricsdb::Point>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<::metricsdb::Point>> calls_;
};

TEST(Client, DeclaresEachKindOnTheWireToTheGrpcppServer) {
  grpctest::PrepareGrpcpp();
  wireRecorder service;
  ::grpc::SslServerCredentialsOptions ssl;
  const auto& certs = grpctest::LocalhostCerts();
  ssl.pem_key_cert_pairs.push_back({certs.keyPem, certs.chainPem});
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(ssl), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  // The builder writes the port it bound here; 0 means that it could not bind.
  ASSERT_NE(0, port);

  auto c = newClient(running::config(Sprintf("127.0.0.1:%d", port)), {Compressor("gzip")});
  const auto p = point("cpu", everyKind(), {{"host", "a"}}, Time::Unix(1700000000, 7));
  // The empty point in the middle is skipped, not sent, so two messages are expected from three
  // points.
  ASSERT_EQ(Error(), c->SubmitSlice(Context(), {p, metrics::Point(), p}));
  ASSERT_EQ(Error(), c->SubmitSlice(Context(), {}));  // no call
  (void)c->Close();
  // Shutdown waits for the running handlers, so the recorded calls are complete when they are read
  // below.
  server->Shutdown();

  const auto calls = service.Calls();
  ASSERT_EQ(1u, calls.size());
  ASSERT_EQ(2u, calls[0].size());
  const auto& w = calls[0][0];
  EXPECT_EQ("cpu", w.name());
  EXPECT_EQ(1700000000, w.timestamp().seconds());
  EXPECT_EQ(7, w.timestamp().nanos());
  EXPECT_EQ("a", w.tags().at("host"));
  using V = ::metricsdb::Value;
  // What one field must look like: the declared kind, the oneof member that carries it, and the
  // value as text. The kind matters because int8, int16 and int32 all travel in the same int32
  // member.
  struct want {
    V::Type type;
    V::ValueCase member;
    std::string value;
  };
  // The last two rows show two different rules for negative values. A timestamp keeps its
  // nanoseconds positive, so one nanosecond before the epoch is -1 s plus 999999999 ns. A duration
  // gives both parts the same sign, so -1500000001 ns becomes -1 s and -500000001 ns.
  const std::map<std::string, want> wants{
      {"int", {V::INT, V::kInt64Value, "-9000000000"}},
      {"int8", {V::INT8, V::kInt32Value, "-128"}},
      {"int16", {V::INT16, V::kInt32Value, "-32768"}},
      {"int32", {V::INT32, V::kInt32Value, "-2147483648"}},
      {"int64", {V::INT64, V::kInt64Value, "-9223372036854775808"}},
      {"uint", {V::UINT, V::kUint64Value, "18446744073709551615"}},
      {"uint8", {V::UINT8, V::kUint32Value, "255"}},
      {"uint16", {V::UINT16, V::kUint32Value, "65535"}},
      {"uint32", {V::UINT32, V::kUint32Value, "4294967295"}},
      {"uint64", {V::UINT64, V::kUint64Value, "9223372036854775808"}},
      {"bool", {V::BOOL, V::kBoolValue, "true"}},
      {"float64", {V::FLOAT64, V::kDoubleValue, "-0.125"}},
      {"string", {V::STRING, V::kStringValue, "a \"quoted\", text\n"}},
      {"when", {V::TIMESTAMP, V::kTimestampValue, "-1 999999999"}},
      {"duration", {V::DURATION, V::kDurationValue, "-1 -500000001"}},
  };
  // Equal sizes together with the lookup of each received key show that no field is missing and
  // none was added.
  ASSERT_EQ(wants.size(), static_cast<size_t>(w.fields().size()));
  for (const auto& [key, v] : w.fields()) {
    SCOPED_TRACE(key);
    const auto& x = wants.at(key);
    EXPECT_EQ(x.type, v.type());
    EXPECT_EQ(x.member, v.value_case());
    std::string text;
    switch (v.value_case()) {
      case V::kInt32Value:
        text = std::to_string(v.int32_value());
        break;
      case V::kInt64Value:
        text = std::to_string(v.int64_value());
        break;
      case V::kUint32Value:
        text = std::to_string(v.uint32_value());
        break;
      case V::kUint64Value:
        text = std::to_string(v.uint64_value());
        break;
      case V::kBoolValue:
        text = v.bool_value() ? "true" : "false";
        break;
      case V::kDoubleValue:
        text = Sprintf("%v", v.double_value());
        break;
      case V::kStringValue:
        text = v.string_value();
        break;
      case V::kTimestampValue:
        text = Sprintf("%d %d", v.timestamp_value().seconds(), v.timestamp_value().nanos());
        break;
      case V::kDurationValue:
        text = Sprintf("%d %d", v.duration_value().seconds(), v.duration_value().nanos());
        break;
      // An unset or unexpected member leaves the text empty, which matches no row of the table.
      default:
        break;
    }
    EXPECT_EQ(x.value, text);
  }
}

TEST(Client, RefusedPointGivesTheStatusMessageVerbatim) {
  auto rec = std::make_shared<recorder>("bad");
  running r(rec);
  auto c = newClient(r.Config());
  const auto good = point("good", {{"v", Any(int64_t{1})}});
  const auto bad = point("bad", {{"v", Any(int64_t{2})}});
  const auto after = point("after", {{"v", Any(int64_t{3})}});

  Error err = c->SubmitSlice(Context(), {good, bad, after});
  EXPECT_EQ("no room for bad", err.Message());
  EXPECT_EQ(grpc::Code::Unknown, grpc::CodeOf(err));
  // Through an iterator the same; one point, too.
  auto it = metrics::IteratorFromSlice({good, bad, after});
  EXPECT_EQ("no room for bad", c->SubmitPoints(Context(), *it).Message());
  EXPECT_EQ("no room for bad", c->Submit(Context(), bad).Message());

  const auto got = rec->Points();
  // Points before the refused one stay taken, and "after" is never kept. The two mixed calls leave
  // one "good" each, and the call with only the bad point leaves nothing.
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("good", got[0].Name());
  EXPECT_EQ("good", got[1].Name());
}

TEST(Client, StreamsThroughAWebSocket) {
  auto rec = std::make_shared<recorder>();
  running r(rec, /*websocket=*/true);
  auto lg = std::make_shared<logtest::Recorder>();
  auto c = newClient(r.Config());
  c->SetLogger(lg);
  std::vector<metrics::Point> ps;
  // The padding runs from 0 to 699 bytes and starts over, so message sizes keep changing and their
  // boundaries fall at varying places in the WebSocket frames. The index field lets the loop below
  // prove that the order was kept.
  for (int i = 0; i < 2000; ++i) {
    ps.push_back(point("ws", {{"i", Any(int64_t{i})}, {"pad", Any(std::string(i % 700, 'x'))}}));
  }
  auto it = metrics::IteratorFromSlice(ps);
  ASSERT_EQ(Error(), c->SubmitPoints(Context(), *it));
  const auto got = rec->Points();
  ASSERT_EQ(ps.size(), got.size());
  for (size_t i = 0; i < ps.size(); ++i) ASSERT_EQ(ps[i].FieldsView(), got[i].FieldsView()) << i;
  EXPECT_THAT(lg->Lines(), ::testing::Contains(HasSubstr("Dialling ws://127.0.0.1:")));
}

// The first address becomes Address and the others follow in the given order. The list must not be
// empty, as at(0) throws. Each further address goes through config only to be parsed; the
// certificate is that of the first.
std::shared_ptr<ClientConfig> fleetConfig(const std::vector<std::string>& addresses) {
  auto c = running::config(addresses.at(0));
  for (size_t i = 1; i < addresses.size(); ++i) {
    c->MoreAddresses.push_back(running::config(addresses[i])->Address);
  }
  return c;
}

// A connection whose own next attempt, after a failed one, comes long after a test has looked:
// what the test counts is the client's doing alone.
grpc::BackoffConfig slowBackoff() {
  grpc::BackoffConfig b;
  b.baseDelay = kMinute;
  return b;
}

// Where nothing listens the dialer tries four times within a second and the call fails with
// the refusal, not made again; a server that accepts and never answers costs ConnectTimeout.
TEST(Client, CallWithoutAServerFailsFast) {
  const testnet::ClosedPort nobody, nobodyElse;
  const std::string address = nobody.Address();
  auto lg = std::make_shared<logtest::Recorder>();
  auto c = newClient(running::config(address), {Backoff(slowBackoff())});
  // Set before the first call, so that the recorder sees each of the dials counted below.
  c->SetLogger(lg);
  const SteadyTime start = RealClock().SteadyNow();
  const Error cerr = c->Submit(Context(), point("p", {{"v", Any(true)}}));
  const Duration took = SubSteady(RealClock().SteadyNow(), start);
  EXPECT_EQ("unable to connect to tcp://" + address + "/: dial tcp " + address +
                ": connect: connection refused",
            cerr.Message());
  EXPECT_EQ(grpc::Code::Unavailable, grpc::CodeOf(cerr));
  EXPECT_TRUE(errors::Is(cerr, ErrNoServer()));
  const auto lines = lg->Lines();
  // Compares whole lines, so only dials to this exact address count. The absence of a "Retrying a
  // call" line then shows that the repeats came from the dialer and not from the call being made
  // again.
  EXPECT_EQ(4, std::count(lines.begin(), lines.end(), "Dialling " + address + "..."))
      << ::testing::PrintToString(lines);
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("Retrying a call"))));
  EXPECT_LT(took, 5 * kSecond);  // 0.7 s of pauses; generous for a loaded machine

  // Two servers: both named (the first tried is the turn's).
  const Error both = newClient(fleetConfig({address, nobodyElse.Address()}))
                         ->Submit(Context(), point("p", {{"v", Any(true)}}));
  EXPECT_TRUE(errors::Is(both, ErrNoServer()));
  for (const auto& a : {address, nobodyElse.Address()}) {
    EXPECT_THAT(both.Message(), HasSubstr("dial tcp " + a + ": connect: connection refused"));
  }
  // Both refusals stand in one message, joined by "; ", whichever server was tried first.
  EXPECT_THAT(both.Message(), HasSubstr("refused; dial tcp "));

  // A socket that listens and never accepts: TCP connects, TLS never starts.
  testnet::ClosedPort silent;
  // Has to stay open until the client has given up: closing it earlier would turn the timeout into
  // a refused or reset connection.
  const int fd = silent.Listen();
  ASSERT_GE(fd, 0);
  const Error timedOut =
      newClient(running::config(silent.Address()), {ConnectTimeout(1500 * kMillisecond)})
          ->Submit(Context(), point("p", {{"v", Any(true)}}));
  ::close(fd);
  EXPECT_EQ("unable to connect to tcp://" + silent.Address() + "/ within 1.5s", timedOut.Message());
  EXPECT_EQ(
      "the connect timeout (0s) must be positive",
      NewClient(Context(), DefaultClientConfig(), {ConnectTimeout(Duration())}).err.Message());
}

// A server whose certificate the client does not trust: one handshake, and a final error that
// says why.
TEST(Client, AnUntrustedServerIsNotTriedAgain) {
  running r(std::make_shared<recorder>());
  auto config = r.Config();
  config->SSLCert = grpctest::NewCerts().caPem;  // another authority
  auto c = newClient(config, {Backoff(slowBackoff())});
  const Error err = c->Submit(Context(), point("p", {{"v", Any(true)}}));
  EXPECT_EQ("unable to connect to tcp://" + r.Address() +
                "/: TLS handshake failed: tls: failed to verify certificate: x509: certificate "
                "signed by unknown authority",
            err.Message());
  EXPECT_EQ(grpc::Code::Unauthenticated, grpc::CodeOf(err));
  EXPECT_TRUE(errors::Is(err, ErrCertificateRefused()));
  // A second handshake would have been a second accepted connection. The slow backoff keeps the
  // connection's own reconnecting out of this count.
  EXPECT_EQ(1, r.Accepted());
}

// Clients of one fleet start on different servers; a server that refuses the dial is passed
// over at once.
TEST(Client, SpreadsConnectionsOverTheServersInTurn) {
  std::vector<std::shared_ptr<recorder>> recs;
  // Held by pointer because a running object's threads capture its address, so it must not move
  // when the vector grows.
  std::vector<std::unique_ptr<running>> servers;
  std::vector<std::string> addresses;
  for (int i = 0; i < 3; ++i) {
    recs.push_back(std::make_shared<recorder>());
    servers.push_back(std::make_unique<running>(recs.back()));
    addresses.push_back(servers.back()->Address());
  }
  const auto config = fleetConfig(addresses);
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(newClient(config));
    ASSERT_EQ(Error(), clients.back()->Submit(Context(), point("p", {{"v", Any(int64_t{i})}})));
  }
  // Six clients in a row take six successive turns over three servers, which makes two each
  // wherever the first turn happened to fall.
  for (const auto& r : recs) EXPECT_EQ(2u, r->Points().size());

  auto rec = std::make_shared<recorder>();
  running live(rec);
  const testnet::ClosedPort dead1, dead2;
  // Three successive clients start once at each position. From dead1 the live server is next, from
  // dead2 it comes after dead1, and the third client starts on it directly. With no retries
  // allowed, success has to come from the dialer moving on within the one call.
  const auto withDead = fleetConfig({dead1.Address(), live.Address(), dead2.Address()});
  for (int i = 0; i < 3; ++i) {
    auto c = newClient(withDead, {Retry(0, kSecond)});
    ASSERT_EQ(Error(), c->Submit(Context(), point("p", {{"v", Any(int64_t{i})}})));
  }
  EXPECT_EQ(3u, rec->Points().size());
}

// Numbered from 1, not 0: the refusing sink takes the value 1 as the start of a call. The single
// int64 field is also what flaky::Seqs reads.
std::vector<metrics::Point> seqPoints(int n) {
  std::vector<metrics::Point> ps;
  for (int i = 1; i <= n; ++i) ps.push_back(point("p", {{"seq", Any(int64_t{i})}}));
  return ps;
}

// A call cut by an Unavailable status after some of its points were taken is made again whole,
// unless the retries are switched off or the call was too long to keep.
TEST(Client, AnUnavailableCallIsMadeAgainWhole) {
  {
    auto rec = std::make_shared<flaky>(3);
    running r(rec);
    auto lg = std::make_shared<logtest::Recorder>();
    auto c = newClient(r.Config());
    c->SetLogger(lg);
    auto it = metrics::IteratorFromSlice(seqPoints(5));
    ASSERT_EQ(Error(), c->SubmitPoints(Context(), *it));
    // The first attempt left 1 and 2 before point 3 was refused, and the second sent all five from
    // the start. A retry can therefore deliver points twice; the client does not resume where it
    // was cut.
    EXPECT_EQ((std::vector<int64_t>{1, 2, 1, 2, 3, 4, 5}), rec->Seqs());
    EXPECT_THAT(lg->Lines(), ::testing::Contains("Retrying a call after: stopping"));
  }
  struct Case {
    const char* name;
    std::vector<ClientOption> opts;
  };
  // Each case switches the retry off in its own way: no retries at all, or five points where only
  // two may be kept. The first failure then comes back unchanged, and the sink holds just 1 and 2.
  for (const Case& c :
       {Case{"no retries", {Retry(0, kMinute)}}, Case{"longer than kept", {RetryPoints(2)}}}) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<flaky>(3);
    running r(rec);
    const Error err = newClient(r.Config(), c.opts)->SubmitSlice(Context(), seqPoints(5));
    EXPECT_EQ("stopping", err.Message());
    EXPECT_EQ(grpc::Code::Unavailable, grpc::CodeOf(err));
    EXPECT_EQ((std::vector<int64_t>{1, 2}), rec->Seqs());
  }
}

// A daemon without room ("queue full", "spool full") gets the call again after a pause, within
// the retry budget; any other ResourceExhausted is the server's bound, and final.
TEST(Client, AFullDaemonGetsTheCallAgainWithinTheBudget) {
  const std::string tooLarge = "grpc: received message larger than max (5000000 vs. 4194304)";
  struct Case {
    const char* name;
    std::string text;
    // How many calls the server turns away before it has room. On success the calls reaching it
    // are this number plus one.
    int refusals;
    std::vector<ClientOption> opts;
    std::string wantErr;  // "" for success
    int wantCalls;
  };
  // The calls are one first attempt plus the retries: Retry(2, ...) against three refusals gives 1
  // + 2 = 3 calls and the last refusal as the error. A budget of 100 ms leaves no room for the
  // pause, so one call is made. The last row shows that the text must match as a whole, since
  // "queue full" with something after it is final.
  const Case cases[] = {
      {"queue full", "queue full", 2, {}, "", 3},
      {"spool full", "spool full", 1, {}, "", 2},
      {"retries used up", "queue full", 3, {Retry(2, kMinute)}, "queue full", 3},
      {"no time left for a retry",
       "spool full",
       1,
       {Retry(4, 100 * kMillisecond)},
       "spool full",
       1},
      {"no retries", "queue full", 1, {Retry(0, kMinute)}, "queue full", 1},
      {"a message too large", tooLarge, 1, {}, tooLarge, 1},
      {"another text", "queue full: 3 batches", 1, {}, "queue full: 3 batches", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, because its call count is never reset.
    auto rec = std::make_shared<refusing>(c.refusals, grpc::Code::ResourceExhausted, c.text);
    running r(rec);
    auto lg = std::make_shared<logtest::Recorder>();
    auto client = newClient(r.Config(), c.opts);
    client->SetLogger(lg);
    const Error err = client->SubmitSlice(Context(), seqPoints(3));
    EXPECT_EQ(c.wantCalls, rec->Calls());
    if (c.wantErr.empty()) {
      EXPECT_EQ(Error(), err);
      EXPECT_EQ(3u, rec->Points());
      EXPECT_THAT(lg->Lines(), ::testing::Contains("Retrying a call after: " + c.text));
    } else {
      EXPECT_EQ(c.wantErr, err.Message());
      EXPECT_EQ(grpc::Code::ResourceExhausted, grpc::CodeOf(err));
      // The refusal always hits the first point of a call, so a call that failed for good has left
      // nothing behind.
      EXPECT_EQ(0u, rec->Points());
    }
  }
}

// A server that stops gracefully sends GOAWAY and closes its listener: the next calls go to
// another server of the fleet and none fails.
TEST(Client, AStoppingServerHandsItsCallsToTheNextOne) {
  auto a = std::make_shared<recorder>();
  auto b = std::make_shared<recorder>();
  running ra(a), rb(b);
  auto c = newClient(fleetConfig({ra.Address(), rb.Address()}));
  ASSERT_EQ(Error(), c->Submit(Context(), point("p", {{"v", Any(int64_t{0})}})));
  // Which server gets the first call depends on the turn, so the test finds out and stops that
  // one.
  const bool onA = a->Points().size() == 1;
  (onA ? ra : rb).GracefulStop();
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(Error(), c->Submit(Context(), point("p", {{"v", Any(int64_t{i})}}))) << i;
  }
  // The other server had no points before the stop, so exactly the twenty later calls must be
  // there, with none lost and none sent twice.
  EXPECT_EQ(20u, (onA ? b : a)->Points().size());
}

TEST(Client, ConfigurationAndLifecycleErrors) {
  // A null configuration and one with a null address give the same error, and both are refused
  // before there is a client.
  EXPECT_EQ(ErrNilConfiguration(), NewClient(Context(), nullptr).err);
  EXPECT_EQ(ErrNilConfiguration(), NewClient(Context(), std::make_shared<ClientConfig>()).err);
  EXPECT_EQ("unknown compressor: lz9",
            NewClient(Context(), DefaultClientConfig(), {Compressor("lz9")}).err.Message());
  // Zero retries is a valid setting, used above to switch retrying off, whereas zero retry points
  // is refused. These bounds are checked by NewClient, so no server is needed.
  const std::pair<ClientOption, std::string> refused[] = {
      {Retry(-1, kSecond), "invalid number of retries (-1)"},
      {Retry(101, kSecond), "invalid number of retries (101)"},
      {Retry(1, Duration()), "the retry timeout (0s) must be positive"},
      {RetryPoints(0), "invalid number of retry points (0)"},
  };
  for (const auto& [opt, want] : refused) {
    EXPECT_EQ(want, NewClient(Context(), DefaultClientConfig(), {opt}).err.Message());
  }

  running r(std::make_shared<recorder>());
  auto c = newClient(r.Config());
  const auto p = point("p", {{"v", Any(true)}});
  // A context that has ended ends the call with its own error.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call is made, so the result does not depend on timing. The error is the
  // context's own and not a gRPC status.
  cancel();
  EXPECT_EQ(Canceled(), c->Submit(ctx, p));
  // The same client still works after the cancelled call, and submitting an empty point succeeds.
  EXPECT_EQ(Error(), c->Submit(Context(), p));
  EXPECT_EQ(Error(), c->Submit(Context(), metrics::Point()));

  EXPECT_EQ(Error(), c->Close());
  // Closing twice is allowed and the second call reports no error; only a later submit is refused.
  EXPECT_EQ(Error(), c->Close());
  EXPECT_EQ("attempting to submit metric after Close has been called",
            c->Submit(Context(), p).Message());
}

}  // namespace
}  // namespace quelt::metricsdb
