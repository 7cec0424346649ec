/*
 * Tests the server end to end over TLS on a loopback port. Except where only construction is
 * tested, a test builds its options, starts a running fixture, streams points to it and then
 * compares the call's status with what the endpoint, the counters or the logger kept. Those are
 * read after the status has arrived, because the handler has finished with the call's points by
 * then. Most calls come from the gRPC C++ client, so the wire format is checked against an
 * independent peer.
 */
#include "metrics/metricsdb/server.h"

#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "grpcutil/grpcutil.h"
#include "log/log.h"
#include "log/testing/recorder.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb.grpc.pb.h"
#include "metrics/refusal.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/grpc/client.h"
#include "platform/grpc/testing/certs.h"
#include "platform/grpc/testing/grpcpp_peer.h"
#include "platform/net/net.h"

namespace quelt::metricsdb {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps every point it is given. Safe from any thread.
class recorder final : public metrics::Interface {
 public:
  // Calls are handled on the server's threads while the test reads from its own, hence the lock
  // here and in Points.
  Error Submit(const Context&, const metrics::Point& p) override {
    std::lock_guard lock(mu_);
    points_.push_back(p);
    return {};
  }
  std::vector<metrics::Point> Points() const {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can walk it while more points arrive.
    return points_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<metrics::Point> points_;
};

// Keeps every formatted line.
using lineLogger = logtest::Recorder;

// A server of ours on a free loopback port, serving until the fixture ends.
class running {
 public:
  // Panics when the server or the listener can't be made, since no test could go on without them.
  // The thread starts last, once server and target are set.
  explicit running(std::vector<Option> opts) {
    auto [s, err] = NewServer(opts);
    if (err) Panic(err.Message());
    server = s;
    // Port 0 lets the system pick a free port, so tests can run side by side; the real address is
    // read back from the listener below.
    auto [lis, lerr] = net::ListenTCP("127.0.0.1:0");
    if (lerr) Panic(lerr.Message());
    target = lis->Addr()->String();
    // The thread takes its own copy of the listener pointer, because the local one is gone when
    // the constructor returns. It also uses this, so the object must stay in place until the
    // thread is joined.
    serving = Thread([this, lis = lis] { serveErr = server->Serve(lis); });
  }
  // Stop makes Serve return, which lets Join finish; joining before the members are destroyed
  // keeps the thread from writing serveErr into a dead object. A test may have joined already,
  // hence the Joinable check.
  ~running() {
    server->Stop();
    if (serving.Joinable()) serving.Join();
  }

  // Opens a new channel on each call that trusts the test CA, so two stubs don't share one made
  // here.
  std::unique_ptr<::metricsdb::Metricsdb::Stub> Stub() const {
    return ::metricsdb::Metricsdb::NewStub(
        grpctest::NewGrpcppChannel(target, grpctest::LocalhostCerts().caPem));
  }

  std::shared_ptr<Server> server;
  std::string target;
  Thread serving;
  // Written by the serving thread when Serve returns; read it only after serving.Join().
  Error serveErr;
};

// Puts the key pair first, so that an option in more that sets the same field overrides it.
std::vector<Option> withCerts(std::vector<Option> more = {}) {
  const auto& c = grpctest::LocalhostCerts();
  std::vector<Option> opts{SSLCertAndKey(c.chainPem, c.keyPem)};
  opts.insert(opts.end(), more.begin(), more.end());
  return opts;
}

::metricsdb::Point wirePoint(const std::string& name, int64_t seq) {
  ::metricsdb::Point p;
  // Makes a point that passes conversion and validation as long as the name isn't empty; tests
  // then break one part of it. seq tells points of one name apart.
  p.set_name(name);
  auto& v = (*p.mutable_fields())["seq"];
  v.set_type(::metricsdb::Value::INT64);
  v.set_int64_value(seq);
  (*p.mutable_tags())["host"] = "a";
  p.mutable_timestamp()->set_seconds(1700000000);
  p.mutable_timestamp()->set_nanos(5);
  return p;
}

// Streams the points in one call and returns the call's status.
::grpc::Status submit(::metricsdb::Metricsdb::Stub& stub,
                      const std::vector<::metricsdb::Point>& points) {
  ::grpc::ClientContext ctx;
  google::protobuf::Empty reply;
  auto w = stub.Submit(&ctx, &reply);
  for (const auto& p : points) {
    // Write returns false once the server has ended the call, for example after a bad point. That
    // is no failure of the helper: the reason comes from Finish.
    if (!w->Write(p)) break;
  }
  // Half-closes the stream. The server's iterator takes this as the end of the points, and without
  // it a call with only good points would never finish.
  w->WritesDone();
  return w->Finish();
}

std::string statusText(const ::grpc::Status& s) {
  return std::to_string(s.error_code()) + " " + s.error_message();
}

TEST(Submit, NoPointsEndsOK) {
  auto rec = std::make_shared<recorder>();
  running r(withCerts({Metrics(rec)}));
  const auto st = submit(*r.Stub(), {});
  EXPECT_TRUE(st.ok()) << statusText(st);
  EXPECT_TRUE(rec->Points().empty());
}

TEST(Submit, GoodPointsReachTheEndpointConverted) {
  auto rec = std::make_shared<recorder>();
  running r(withCerts({Metrics(rec)}));
  auto p = wirePoint("cpu", 7);
  auto& u8 = (*p.mutable_fields())["small"];
  u8.set_type(::metricsdb::Value::UINT8);
  // The value travels as text while the type says UINT8: the server must convert the payload to
  // the declared type.
  u8.set_string_value("200");
  auto& asText = (*p.mutable_fields())["when"];
  asText.set_type(::metricsdb::Value::STRING);
  // Zero is the default, but mutable_timestamp_value() already creates the message, so the field
  // carries the epoch and not an empty value.
  asText.mutable_timestamp_value()->set_seconds(0);
  const auto st = submit(*r.Stub(), {p, wirePoint("mem", 8)});
  ASSERT_TRUE(st.ok()) << statusText(st);
  const auto got = rec->Points();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("cpu", got[0].Name());
  EXPECT_EQ("mem", got[1].Name());
  EXPECT_EQ(Time::Unix(1700000000, 5), got[0].Timestamp());
  const metrics::Fields f = got[0].Fields();
  // %T prints the type held. %v alone would show 200 for a wider integer too, and a lost width
  // would go unnoticed.
  EXPECT_EQ("int64", Sprintf("%T", *f.Find("seq")));
  EXPECT_EQ("uint8", Sprintf("%T", *f.Find("small")));
  EXPECT_EQ("200", Sprintf("%v", *f.Find("small")));
  // The expected text is made by the converter itself, so the test follows its time format instead
  // of fixing one.
  EXPECT_EQ(convert::ToString(Any(Time::Unix(0, 0).UTC())).value, Sprintf("%v", *f.Find("when")));
  ASSERT_NE(nullptr, got[0].Tags().Find("host"));
  EXPECT_EQ("a", *got[0].Tags().Find("host"));
}

TEST(Submit, FirstBadPointEndsTheCallAndLaterOnesAreNotRead) {
  auto rec = std::make_shared<recorder>();
  running r(withCerts({Metrics(rec)}));
  auto bad = wirePoint("second", 2);
  auto& f = (*bad.mutable_fields())["F"];
  f.set_type(::metricsdb::Value::INT8);
  // INT8 ends at 127, so 300 makes the second of three points fail in conversion.
  f.set_int32_value(300);
  const auto st = submit(*r.Stub(), {wirePoint("first", 1), bad, wirePoint("third", 3)});
  EXPECT_EQ(::grpc::StatusCode::UNKNOWN, st.error_code());
  EXPECT_EQ("unable to recover value for field F: value out of range", st.error_message());
  const auto got = rec->Points();
  // Only the point before the bad one stays with the endpoint; the third was never read, though
  // the client may have sent it.
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("first", got[0].Name());
}

// Each case is one point in a call of its own; an empty want means the call succeeds.
TEST(Submit, FailureTable) {
  using V = ::metricsdb::Value;
  // An empty wantSuffix means that wantPrefix is the whole message. With a suffix, only the two
  // ends are compared and the text between them is left open.
  struct Case {
    const char* name;
    std::function<void(::metricsdb::Point&)> edit;
    std::string wantPrefix;
    std::string wantSuffix;
  };
  // Creates the field F on first use and returns the same entry afterwards, so a case can set its
  // type and its value in separate calls.
  auto field = [](::metricsdb::Point& p) -> V& { return (*p.mutable_fields())["F"]; };
  const std::vector<Case> cases = {
      {"undefined type",
       [&](auto& p) {
         field(p).set_type(V::UNDEFINED);
         field(p).set_int64_value(1);
       },
       "unable to recover value for field F: unknown value type: UNDEFINED", ""},
      {"unknown type number",
       [&](auto& p) {
         // Proto3 enums are open: a number without a name survives the trip, and the error shows
         // it as digits.
         field(p).set_type(static_cast<::metricsdb::Value_Type>(16));
         field(p).set_int64_value(1);
       },
       "unable to recover value for field F: unknown value type: 16", ""},
      {"empty value", [&](auto& p) { field(p).set_type(V::INT); },
       "unable to recover value for field F: unsupported value type: <nil>", ""},
      {"timestamp carrying text",
       [&](auto& p) {
         field(p).set_type(V::TIMESTAMP);
         field(p).set_string_value("now");
       },
       "unable to recover value for field F: value type is not a timestamp: TIMESTAMP", ""},
      {"duration carrying an integer",
       [&](auto& p) {
         field(p).set_type(V::DURATION);
         field(p).set_int64_value(5);
       },
       "unable to recover value for field F: value type is not a duration: DURATION", ""},
      {"no timestamp", [](auto& p) { p.clear_timestamp(); },
       "error converting point timestamp: timestamp: nil Timestamp", ""},
      {"timestamp before year 1", [](auto& p) { p.mutable_timestamp()->set_seconds(-62135596801); },
       "error converting point timestamp: timestamp: ", " before 0001-01-01"},
      {"timestamp nanos", [](auto& p) { p.mutable_timestamp()->set_nanos(-1); },
       "error converting point timestamp: timestamp: ", ": nanos not in range [0, 1e9)"},
      {"zero timestamp",
       [](auto& p) {
         // This is 0001-01-01T00:00:00Z. The nanos must be cleared as well, because the 5 from
         // wirePoint would make the time differ from zero.
         p.mutable_timestamp()->set_seconds(-62135596800);
         p.mutable_timestamp()->set_nanos(0);
       },
       "illegal zero timestamp", ""},
      {"first second of year 1",
       [](auto& p) {
         // One second later than the zero time, which is enough to be accepted.
         p.mutable_timestamp()->set_seconds(-62135596799);
         p.mutable_timestamp()->set_nanos(0);
       },
       "", ""},
      {"empty name", [](auto& p) { p.set_name(""); }, "invalid name (): must not be empty", ""},
      {"empty name and no timestamp",
       [](auto& p) {
         // Two faults at once: the timestamp is reported, because conversion comes before the
         // validation that checks names.
         p.set_name("");
         p.clear_timestamp();
       },
       "error converting point timestamp: timestamp: nil Timestamp", ""},
      {"bad field before missing timestamp",
       [&](auto& p) {
         // Again two faults: fields are converted before the timestamp, so the field's error wins.
         p.clear_timestamp();
         field(p).set_type(V::BOOL);
       },
       "unable to recover value for field F: unsupported value type: <nil>", ""},
      {"NaN",
       [&](auto& p) {
         field(p).set_type(V::FLOAT64);
         field(p).set_double_value(std::numeric_limits<double>::quiet_NaN());
       },
       "invalid fields: invalid value for key F: NaN is an unsupported value for float64", ""},
      {"duration signs differ",
       [&](auto& p) {
         field(p).set_type(V::DURATION);
         field(p).mutable_duration_value()->set_seconds(1);
         // Protobuf wants seconds and nanos of a duration to agree in sign; 1 s with -1 ns breaks
         // that.
         field(p).mutable_duration_value()->set_nanos(-1);
       },
       "unable to recover value for field F: duration: ",
       ": seconds and nanos have different signs"},
      {"duration past int64 nanoseconds",
       [&](auto& p) {
         field(p).set_type(V::DURATION);
         // The largest number of seconds a protobuf Duration may hold, so the message itself is
         // valid. In nanoseconds it is about 3.2e20, far over the int64 limit of about 9.2e18.
         field(p).mutable_duration_value()->set_seconds(315576000000);
       },
       "unable to recover value for field F: duration: ", " is out of range for time.Duration"},
      {"duration seconds out of range",
       [&](auto& p) {
         field(p).set_type(V::DURATION);
         // One second past the protobuf limit, so it fails the range check of the message and not
         // the int64 one above.
         field(p).mutable_duration_value()->set_seconds(315576000001);
       },
       "unable to recover value for field F: duration: ", ": seconds out of range"},
      {"duration of 292 years",
       [&](auto& p) {
         field(p).set_type(V::DURATION);
         // Together with the nanos this is 9223372036854775807 ns, exactly the largest int64, and
         // must still pass.
         field(p).mutable_duration_value()->set_seconds(9223372036);
         field(p).mutable_duration_value()->set_nanos(854775807);
       },
       "", ""},
  };
  // One server and one endpoint serve all cases, so points and counters add up over the table;
  // each case compares against the values read just before its call.
  auto rec = std::make_shared<recorder>();
  running r(withCerts({Metrics(rec)}));
  auto stub = r.Stub();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = wirePoint("cpu", 1);
    c.edit(p);
    const size_t before = rec->Points().size();
    const ServerCounters& n = r.server->Counters();
    const uint64_t received = n.pointsReceived.Value();
    const uint64_t conversion = n.refusedConversion.Value();
    const uint64_t validation = n.refusedValidation.Value();
    const auto st = submit(*stub, {p});
    EXPECT_EQ(received + 1, n.pointsReceived.Value());
    // Every refusal counts once, under conversion when no point could be made of the values.
    const bool converting = c.wantPrefix.starts_with("unable to recover value") ||
                            c.wantPrefix.starts_with("error converting point timestamp");
    const bool refused = !c.wantPrefix.empty();
    // The bool adds 1 or 0, so this line and the next also check that the other counter did not
    // move.
    EXPECT_EQ(conversion + (refused && converting), n.refusedConversion.Value());
    EXPECT_EQ(validation + (refused && !converting), n.refusedValidation.Value());
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(st.ok()) << statusText(st);
      EXPECT_EQ(before + 1, rec->Points().size());
      continue;
    }
    EXPECT_EQ(::grpc::StatusCode::UNKNOWN, st.error_code());
    if (c.wantSuffix.empty()) {
      EXPECT_EQ(c.wantPrefix, st.error_message());
    } else {
      EXPECT_THAT(st.error_message(), StartsWith(c.wantPrefix));
      EXPECT_THAT(st.error_message(), ::testing::EndsWith(c.wantSuffix));
      // Requires some text between the two ends, and rules out a short message in which prefix and
      // suffix overlap.
      EXPECT_GT(st.error_message().size(), c.wantPrefix.size() + c.wantSuffix.size());
    }
    EXPECT_EQ(before, rec->Points().size());
  }
}

// An endpoint that refuses every point with the error it is given.
class refusing final : public metrics::Interface {
 public:
  // Returns the same error for every point, so the first point already ends the call.
  explicit refusing(Error err) : err_(std::move(err)) {}
  Error Submit(const Context&, const metrics::Point&) override { return err_; }

 private:
  const Error err_;
};

// An endpoint's status error is kept; the pipeline's refusals get the status of their kind.
TEST(Submit, EndpointErrorKeepsItsStatus) {
  // The plain status error says "full" and not "queue full", which shows that it passes unchanged
  // instead of being taken for a queue refusal.
  struct Case {
    Error err;
    ::grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {grpc::NewStatusError(grpc::Code::ResourceExhausted, "full"),
       ::grpc::StatusCode::RESOURCE_EXHAUSTED, "full"},
      {metrics::Refuse(metrics::Refused::kSpoolFull, "spool full"),
       ::grpc::StatusCode::RESOURCE_EXHAUSTED, "spool full"},
      {metrics::Refuse(metrics::Refused::kSpoolIO, "spool: write f: no space left on device"),
       ::grpc::StatusCode::UNAVAILABLE, "spool: write f: no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The endpoint is fixed when the server is made, so each case needs a server of its own.
    running r(withCerts({Metrics(std::make_shared<refusing>(c.err))}));
    const auto st = submit(*r.Stub(), {wirePoint("cpu", 1)});
    EXPECT_EQ(c.code, st.error_code());
    EXPECT_EQ(c.message, st.error_message());
  }
}

TEST(Server, LogsEachFailedCallOnceWithItsPrefix) {
  running r(withCerts());
  auto lines = std::make_shared<lineLogger>();
  auto stub = r.Stub();
  EXPECT_TRUE(submit(*stub, {wirePoint("", 1)}).error_code() == ::grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(lines->Lines().empty());  // no logger set yet: nothing logged anywhere

  // NewServer gave the interceptor its logger before this point, so the line below can only arrive
  // if the swap takes effect behind that logger.
  r.server->SetLogger(log::PrefixWith(lines, "[metricsdbserver]"));
  EXPECT_TRUE(submit(*stub, {wirePoint("ok", 1)}).ok());
  EXPECT_EQ(::grpc::StatusCode::UNKNOWN, submit(*stub, {wirePoint("", 1)}).error_code());
  // Exactly one line: the good call logs nothing and the failed one logs once, with our prefix
  // ahead of the method's.
  EXPECT_THAT(lines->Lines(),
              ::testing::ElementsAre(
                  "[metricsdbserver] [/metricsdb.Metricsdb/Submit] invalid name (): must not be "
                  "empty"));
}

TEST(NewServer, Errors) {
  const auto& c = grpctest::LocalhostCerts();
  const auto other = grpctest::NewCerts();
  struct Case {
    const char* name;
    std::vector<Option> opts;
    std::string want;
  };
  // Where the TLS library words the error, want is taken from NewServerTLS with the same input, so
  // the test checks that NewServer passes the error on and not its wording.
  const std::vector<Case> cases = {
      {"no options", {}, "missing SSL certificate and key pair"},
      {"empty key", {SSLCertAndKey(c.chainPem, "")}, "missing SSL certificate and key pair"},
      {"empty certificate", {SSLCertAndKey("", c.keyPem)}, "missing SSL certificate and key pair"},
      {"key of another pair",
       {SSLCertAndKey(c.chainPem, other.keyPem)},
       grpcutil::NewServerTLS(c.chainPem, other.keyPem).err.Message()},
      {"not PEM",
       {SSLCertAndKey("garbage", "garbage")},
       grpcutil::NewServerTLS("garbage", "garbage").err.Message()},
      {"later pair wins",
       {SSLCertAndKey(c.chainPem, c.keyPem), SSLCertAndKey(c.chainPem, "")},
       "missing SSL certificate and key pair"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto [s, err] = NewServer(k.opts);
    EXPECT_EQ(nullptr, s);
    ASSERT_TRUE(err);
    // Guards the computed cases: an empty want would say nothing about the error.
    EXPECT_FALSE(k.want.empty());
    EXPECT_EQ(k.want, err.Message());
  }
  // The reverse of "later pair wins": an empty pair followed by a good one must succeed, because
  // only the last pair counts.
  auto [s, err] = NewServer({SSLCertAndKey("", ""), SSLCertAndKey(c.chainPem, c.keyPem)});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_NE(nullptr, s);
}

TEST(NewServer, WithoutAnEndpointDropsPoints) {
  for (bool nullEndpoint : {false, true}) {
    SCOPED_TRACE(nullEndpoint ? "Metrics(nullptr)" : "no Metrics option");
    // The two ways to end up with the discard endpoint: the default of serverOptions, and Metrics
    // replacing a null pointer.
    running r(nullEndpoint ? withCerts({Metrics(nullptr)}) : withCerts());
    const auto st = submit(*r.Stub(), {wirePoint("a", 1), wirePoint("b", 2)});
    EXPECT_TRUE(st.ok()) << statusText(st);
  }
}

TEST(NewServer, PassesGRPCServerOptionsThroughAfterItsOwn) {
  // A receive limit and a second stream interceptor: both reach the server, and the server's own
  // logging interceptor still runs first.
  std::atomic<int> intercepted{0};
  grpc::StreamServerInterceptor count = [&](grpc::ServerStream& stream,
                                            const grpc::StreamServerInfo&,
                                            const grpc::StreamHandler& handler) {
    // Runs once per call, not per message, so two points in one stream still count as 1. It may
    // run on a server thread, hence the atomic.
    ++intercepted;
    return handler(stream);
  };
  // Given as two separate options, which also checks that a second GRPCServerOptions adds to the
  // first.
  running r(withCerts({GRPCServerOptions({grpc::MaxRecvMsgSize(64)}),
                       GRPCServerOptions({grpc::ChainStreamInterceptor({count})})}));
  auto lines = std::make_shared<lineLogger>();
  r.server->SetLogger(lines);
  // The name alone takes 100 bytes, over the receive limit of 64, so the second message fails
  // before it is decoded.
  auto big = wirePoint(std::string(100, 'x'), 1);
  const auto st = submit(*r.Stub(), {wirePoint("a", 1), big});
  EXPECT_EQ(::grpc::StatusCode::RESOURCE_EXHAUSTED, st.error_code()) << statusText(st);
  EXPECT_EQ(1, intercepted.load());
  // The extra interceptor did not displace the logging one: the failed call is still logged, and
  // only once.
  EXPECT_EQ(1u, lines->Lines().size());
}

TEST(NewServer, ServesWithCredentialsMadeByTheCaller) {
  // No key pair: the credentials given are used as they are.
  const auto& c = grpctest::LocalhostCerts();
  auto [creds, err] = grpcutil::NewServerTLS(c.chainPem, c.keyPem);
  ASSERT_FALSE(err) << err.Message();
  running r({Credentials(creds)});
  EXPECT_TRUE(submit(*r.Stub(), {wirePoint("a", 1)}).ok());
}

TEST(Server, GracefulStopEndsServe) {
  running r(withCerts());
  EXPECT_TRUE(submit(*r.Stub(), {wirePoint("a", 1)}).ok());
  r.server->GracefulStop();
  // Returns only if GracefulStop made Serve return. It also makes serveErr readable here; the
  // fixture's destructor then finds nothing left to join.
  r.serving.Join();
  EXPECT_FALSE(r.serveErr) << r.serveErr.Message();
}

// gRPC C++ cannot send Snappy, so our own client does.
TEST(Server, AcceptsSnappyCompressedPoints) {
  auto rec = std::make_shared<recorder>();
  running r(withCerts({Metrics(rec)}));
  // Must come after the server is made: NewServer registers "snappy" for the whole process, and
  // this client runs in the same one.
  auto [cc, err] = grpc::Dial(
      r.target,
      {grpc::WithTransportCredentials(grpcutil::NewClientTLS(grpctest::LocalhostCerts().caPem)),
       grpc::WithDefaultCompressor("snappy")});
  ASSERT_FALSE(err) << err.Message();
  grpc::StreamDesc desc;
  desc.streamName = "Submit";
  desc.clientStreams = true;
  auto [stream, serr] = cc->NewStream(Background(), desc, kSubmitMethod);
  ASSERT_FALSE(serr) << serr.Message();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(stream->SendMsg(wirePoint("snappy", i)));
  google::protobuf::Empty reply;
  // Half-closes and waits for the reply, so all three points are with the endpoint when they are
  // counted below.
  const Error callErr = stream->CloseAndRecv(&reply);
  EXPECT_FALSE(callErr) << callErr.Message();
  EXPECT_EQ(3u, rec->Points().size());
}

// Counts points by (client, sequence number) as they arrive.
class counting final : public metrics::Interface {
 public:
  Error Submit(const Context&, const metrics::Point& p) override {
    const std::string* client = p.TagsView().Find("client");
    const Any* seq = p.FieldsView().Find("seq");
    // Builds the key, such as "3/42" for point 42 of client 3, before taking the lock, to keep the
    // locked part short. A missing tag or field becomes "?", which would show up as a wrong set of
    // keys.
    const std::string key =
        (client ? *client : std::string("?")) + "/" + (seq ? Sprintf("%v", *seq) : "?");
    std::lock_guard lock(mu_);
    ++seen_[key];
    return {};
  }
  std::map<std::string, int> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> seen_;
};

TEST(Server, ManyClientsAtOnceLoseAndRepeatNothing) {
  constexpr int kClients = 12;
  constexpr int kPoints = 1500;
  auto endpoint = std::make_shared<counting>();
  running r(withCerts({Metrics(endpoint)}));

  // A client that sends one point and then stalls with its stream open until the others are
  // done: the others must finish regardless.
  std::mutex mu;
  std::condition_variable cv;
  bool othersDone = false;
  ::grpc::Status slowStatus;
  Thread slow([&] {
    auto stub = r.Stub();
    ::grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    auto w = stub->Submit(&ctx, &reply);
    auto p = wirePoint("slow", 0);
    (*p.mutable_tags())["client"] = "slow";
    w->Write(p);
    std::unique_lock lock(mu);
    // The condition is checked under the lock before waiting, so a notification sent before this
    // thread gets here isn't lost.
    cv.wait(lock, [&] { return othersDone; });
    w->WritesDone();
    slowStatus = w->Finish();
  });

  std::vector<Thread> clients;
  // Sized in advance: each client thread writes only its own element, so no lock is needed and
  // nothing reallocates.
  std::vector<::grpc::Status> statuses(kClients);
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop changes it while the threads run; the rest outlives
    // them, as they are joined below.
    clients.emplace_back([&, c] {
      std::vector<::metricsdb::Point> points;
      for (int i = 0; i < kPoints; ++i) {
        auto p = wirePoint("load", i);
        (*p.mutable_tags())["client"] = std::to_string(c);
        points.push_back(std::move(p));
      }
      statuses[c] = submit(*r.Stub(), points);
    });
  }
  // Joined while the slow call is still open. A server that let one stalled stream block the
  // others would hang here.
  for (auto& t : clients) t.Join();
  {
    // Set under the mutex, so the change can't fall between the slow client's check and its wait.
    std::lock_guard lock(mu);
    othersDone = true;
  }
  cv.notify_all();
  slow.Join();

  for (int c = 0; c < kClients; ++c) EXPECT_TRUE(statuses[c].ok()) << statusText(statuses[c]);
  EXPECT_TRUE(slowStatus.ok()) << statusText(slowStatus);
  const auto seen = endpoint->Seen();
  // 12 * 1500 + 1 = 18001 different keys: a lost point would make the map smaller.
  EXPECT_EQ(size_t{kClients * kPoints + 1}, seen.size());
  int repeated = 0;
  // Adds 1 for each key not seen exactly once. The size check can't find repeats, because they
  // fall on an existing key.
  for (const auto& [key, n] : seen) repeated += n != 1;
  EXPECT_EQ(0, repeated);
  EXPECT_EQ(1, seen.count("slow/0"));
}

}  // namespace
}  // namespace quelt::metricsdb
