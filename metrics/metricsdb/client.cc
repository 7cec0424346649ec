#include "metrics/metricsdb/client.h"

#include <google/protobuf/empty.pb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <utility>

#include "grpcutil/grpcdialer/grpcdialer.h"
#include "grpcutil/grpclog/grpclog.h"
#include "grpcutil/grpcsnappy/grpcsnappy.h"
#include "grpcutil/grpcutil.h"
#include "log/escape.h"
#include "metrics/metricsdb/server.h"
#include "netutil/netutil.h"
#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/grpc/compressor.h"
#include "platform/grpc/status.h"

namespace quelt::metricsdb {
namespace {

// Built on first use and never destroyed, so it stays usable while static objects are torn down at
// exit.
const Error& errClosed() {
  static const Error* const err =
      new Error(errors::Sentinel("attempting to submit metric after Close has been called"));
  return *err;
}

// A failed call as its client reports it: the status message alone as the text, the status
// itself for whoever asks for it.
class callError final : public ErrorImpl, public grpc::grpcError {
 public:
  explicit callError(grpc::Status s) : status_(std::move(s)) {}
  std::string Message() const override { return status_.Message(); }
  std::string TypeName() const override { return "*metricsdb.callError"; }
  const grpc::Status* GRPCStatus() const override { return &status_; }

 private:
  const grpc::Status status_;
};

// Cancellation and an expired deadline come back as the plain context errors, so a caller can
// compare against them. Other failures become a callError, which keeps the status that retryable
// later reads. No error in gives no error out.
Error callFailure(const Error& err) {
  if (!err) return {};
  Error converted = grpcutil::ConvertError(err);
  if (converted == Canceled() || converted == DeadlineExceeded()) return converted;
  return errors::Make<callError>(grpc::StatusFromError(err));
}

// Splits the time into whole seconds and the nanoseconds within the second. The zone is not
// carried over.
void setTimestamp(google::protobuf::Timestamp* ts, const Time& t) {
  ts->set_seconds(t.Unix());
  ts->set_nanos(t.Nanosecond());
}

// The type tag preserves the exact kind, because several kinds share one wire field: int8, int16
// and int32 all travel as int32_value, and Int and int64 both as int64_value. Without the tag a
// receiver could not tell them apart.
void setValue(::metricsdb::Value& v, const Any& a) {
  switch (a.kind()) {
    case Kind::kInt:
      v.set_type(::metricsdb::Value::INT);
      v.set_int64_value(a.Int64());
      break;
    case Kind::kInt8:
      v.set_type(::metricsdb::Value::INT8);
      v.set_int32_value(static_cast<int32_t>(a.Int64()));
      break;
    case Kind::kInt16:
      v.set_type(::metricsdb::Value::INT16);
      v.set_int32_value(static_cast<int32_t>(a.Int64()));
      break;
    case Kind::kInt32:
      v.set_type(::metricsdb::Value::INT32);
      v.set_int32_value(static_cast<int32_t>(a.Int64()));
      break;
    case Kind::kInt64:
      v.set_type(::metricsdb::Value::INT64);
      v.set_int64_value(a.Int64());
      break;
    case Kind::kUint:
      v.set_type(::metricsdb::Value::UINT);
      v.set_uint64_value(a.Uint64());
      break;
    case Kind::kUint8:
      v.set_type(::metricsdb::Value::UINT8);
      v.set_uint32_value(static_cast<uint32_t>(a.Uint64()));
      break;
    case Kind::kUint16:
      v.set_type(::metricsdb::Value::UINT16);
      v.set_uint32_value(static_cast<uint32_t>(a.Uint64()));
      break;
    case Kind::kUint32:
      v.set_type(::metricsdb::Value::UINT32);
      v.set_uint32_value(static_cast<uint32_t>(a.Uint64()));
      break;
    case Kind::kUint64:
      v.set_type(::metricsdb::Value::UINT64);
      v.set_uint64_value(a.Uint64());
      break;
    case Kind::kBool:
      v.set_type(::metricsdb::Value::BOOL);
      v.set_bool_value(a.Bool());
      break;
    case Kind::kFloat64:
      v.set_type(::metricsdb::Value::FLOAT64);
      v.set_double_value(a.Float64());
      break;
    case Kind::kString:
      v.set_type(::metricsdb::Value::STRING);
      v.set_string_value(a.Str());
      break;
    case Kind::kTime:
      v.set_type(::metricsdb::Value::TIMESTAMP);
      setTimestamp(v.mutable_timestamp_value(), a.TimeValue());
      break;
    case Kind::kDuration: {
      // Truncating division keeps seconds and nanos of the same sign, as the wire requires.
      const int64_t ns = a.Int64();
      v.set_type(::metricsdb::Value::DURATION);
      // For example, -1500000000 ns becomes -1 second and -500000000 nanos.
      v.mutable_duration_value()->set_seconds(ns / 1000000000);
      v.mutable_duration_value()->set_nanos(static_cast<int32_t>(ns % 1000000000));
      break;
    }
    default:
      // A valid point holds none of the other kinds.
      Panic("metricsdb: field value of unsupported kind " + a.TypeName());
  }
}

// Adds to whatever w already holds, so w must be new or cleared. Otherwise tags and fields of an
// earlier point would remain under keys that this point lacks.
void fillWirePoint(::metricsdb::Point& w, const metrics::Point& p) {
  w.set_name(std::string(p.NameView()));
  auto& fields = *w.mutable_fields();
  // Indexing creates the map entry, and setValue then fills it in place.
  for (const auto& [key, value] : p.FieldsView()) setValue(fields[key], value);
  auto& tags = *w.mutable_tags();
  for (const auto& [key, value] : p.TagsView()) tags[key] = value;
  setTimestamp(w.mutable_timestamp(), p.Timestamp());
}

const grpc::StreamDesc& submitDesc() {
  static const grpc::StreamDesc* const d = [] {
    auto* desc = new grpc::StreamDesc;
    desc->streamName = "Submit";
    // The client sends many messages and gets one reply; server streaming is left unset.
    desc->clientStreams = true;
    return desc;
  }();
  return *d;
}

}  // namespace

// What the latest dial gave, for the message of a call that found no connection.
struct dialState {
  std::mutex mu;
  Error last;    // guarded by mu: the latest dial error, kept after a later success
  Error failed;  // guarded by mu: the latest dial's error; null when it connected
};

namespace {

// The dialer of one address (tcp or ws, as the address parser guarantees).
netutil::DialWithContextFunc dialerOf(const address::Address& a,
                                      std::shared_ptr<log::Interface> lg) {
  if (a.Scheme() == "ws") {
    return netutil::WebSocketDialWithContextFunc(a.URIWithPort(kDefaultPort), std::move(lg));
  }
  if (a.Scheme() == "tcp") {
    return netutil::DefaultTCPDialWithContextFunc(a.Hostname(), a.PortOr(kDefaultPort),
                                                  std::move(lg));
  }
  Panic("unsupported URI scheme: " + a.Scheme());
}

// The turn of the next dial, shared by the clients of the process so that many clients of one
// fleet start on different servers.
std::atomic<uint64_t>& dialTurn() {
  static auto* const turn = new std::atomic<uint64_t>(0);
  return *turn;
}

// The dialer for the configuration's addresses: each dial starts at the next address in turn
// and moves on to the following one when it fails, until every address was tried once; the
// failure of all of them names each ("dial tcp A: ...; dial tcp B: ..."). Retried briefly
// (netutil::BriefRetryDialWithContext): a client fails fast where nothing listens. Each dial's
// outcome is kept in state.
grpc::DialOption dialOption(const ClientConfig& config, std::shared_ptr<log::Interface> lg,
                            std::shared_ptr<dialState> state) {
  std::vector<netutil::DialWithContextFunc> dials{dialerOf(config.Address, lg)};
  for (const auto& a : config.MoreAddresses) dials.push_back(dialerOf(a, lg));
  auto spread = [dials = std::move(dials), state](const Context& ctx) {
    const size_t first = dials.size() == 1 ? 0 : dialTurn().fetch_add(1) % dials.size();
    Result<std::shared_ptr<net::Conn>> r;
    std::string all;
    for (size_t i = 0; i < dials.size(); ++i) {
      r = dials[(first + i) % dials.size()](ctx);
      if (!r.err) return r;
      {
        std::lock_guard lock(state->mu);
        state->last = r.err;
      }
      if (ctx.Err()) return r;
      all += (all.empty() ? "" : "; ") + r.err.Message();
    }
    if (dials.size() > 1) r.err = errors::New(all);
    return r;
  };
  auto dial = [brief = netutil::BriefRetryDialWithContext(std::move(spread)),
               state = std::move(state)](const Context& ctx) {
    auto r = brief(ctx);
    std::lock_guard lock(state->mu);
    state->failed = r.err;
    return r;
  };
  return grpcdialer::WithContextDialer(std::move(dial));
}

// A call that found no connection because the connection attempt failed; kind_ refines
// ErrNoConnection when it is known why (ErrNoServer, ErrCertificateRefused).
class connectError final : public ErrorImpl, public grpc::grpcError {
 public:
  connectError(grpc::Status s, const Error& kind) : status_(std::move(s)), kind_(kind) {}
  std::string Message() const override { return status_.Message(); }
  std::string TypeName() const override { return "*metricsdb.connectError"; }
  bool Is(const Error& target) const override {
    return target == ErrNoConnection() || (kind_ && target == kind_);
  }
  const grpc::Status* GRPCStatus() const override { return &status_; }

 private:
  const grpc::Status status_;
  const Error kind_;
};

// Whether the failure of a connection attempt is a certificate refused in the TLS handshake:
// ours ("tls: failed to verify certificate: ..."), or ours refused by the server (its alert).
bool certificateRefused(std::string_view text) {
  if (text.find("tls: failed to verify certificate") != std::string_view::npos) return true;
  if (text.find(" alert ") == std::string_view::npos) return false;
  for (std::string_view alert :
       {"unknown ca", "bad certificate", "certificate required", "certificate unknown",
        "certificate expired", "certificate revoked", "unsupported certificate"}) {
    if (text.find(alert) != std::string_view::npos) return true;
  }
  return false;
}

// The TLS library's words in a connection attempt's failure, without the transport's wrapping.
std::string_view tlsCause(std::string_view text) {
  const size_t at = text.find("tls: ");
  if (at == std::string_view::npos) return text;
  text.remove_prefix(at);
  if (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// A daemon's refusal of a call it cannot hold now: its memory queue or its disk spool is full.
// Other ResourceExhausted statuses (a message over the size limit) would fail alike however
// often the call was made again.
bool daemonFull(const grpc::Status& s) {
  return s.Code() == grpc::Code::ResourceExhausted &&
         (s.Message() == "queue full" || s.Message() == "spool full");
}

bool retryable(const Error& err) {
  if (!errors::As<grpc::grpcError>(err)) return false;
  if (errors::Is(err, ErrNoServer()) || errors::Is(err, ErrCertificateRefused())) return false;
  const grpc::Status s = grpc::StatusFromError(err);
  return s.Code() == grpc::Code::Unavailable || daemonFull(s);
}

// d shortened by a random part of up to half, so that clients refused together come back apart.
Duration jittered(Duration d) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return d - Duration(std::uniform_int_distribution<int64_t>(0, d.Nanoseconds() / 2)(rng));
}

}  // namespace

const Error& ErrNoConnection() {
  static const Error* const err = new Error(errors::Sentinel("no connection could be made"));
  return *err;
}

const Error& ErrNoServer() {
  static const Error* const err = new Error(errors::Sentinel("no server could be reached"));
  return *err;
}

const Error& ErrCertificateRefused() {
  static const Error* const err =
      new Error(errors::Sentinel("a certificate was refused in the TLS handshake"));
  return *err;
}

// Only stores the name. NewClient refuses it later if no compressor is registered under it.
ClientOption Compressor(std::string name) {
  return ClientOption([name = std::move(name)](clientOptions& o) { o.Compressor = name; });
}

ClientOption Backoff(grpc::BackoffConfig backoff) {
  return ClientOption([backoff](clientOptions& o) { o.Backoff = backoff; });
}

// Limits how long open waits for a connection on each attempt, not how long the call may run
// afterwards. NewClient requires it to be positive.
ClientOption ConnectTimeout(Duration timeout) {
  return ClientOption([timeout](clientOptions& o) { o.ConnectTimeout = timeout; });
}

// The count is in addition to the first attempt, so 2 retries allow three attempts in all. The
// timeout bounds when another attempt may still be scheduled; it does not cut off one that is
// running. NewClient accepts 0 to 100 retries and a positive timeout.
ClientOption Retry(int64_t retries, Duration timeout) {
  return ClientOption([retries, timeout](clientOptions& o) {
    o.Retries = retries;
    o.RetryTimeout = timeout;
  });
}

// Sets how many points a call may keep for replay. A call that takes more than this can no longer
// be retried.
ClientOption RetryPoints(int64_t points) {
  return ClientOption([points](clientOptions& o) { o.RetryPoints = points; });
}

// The dial state is shared because the connection's dial function holds it as well as the client.
Client::Client(clientOptions o) : options_(std::move(o)), dial_(std::make_shared<dialState>()) {}

::metricsdb::Point ToWirePoint(const metrics::Point& point) {
  ::metricsdb::Point w;
  if (point) fillWirePoint(w, point);
  return w;
}

Client::~Client() {
  // The connection is still null when NewClient gives up because grpc::Dial failed.
  if (conn_) (void)conn_->Close();
}

Error Client::Submit(const Context& ctx, const metrics::Point& point) {
  if (!point) return {};
  // Makes the function yield the point once and then null, which ends the stream. A retry does not
  // need the flag reset, since stream replays the point from its own copy.
  bool sent = false;
  return stream(ctx, [&]() -> metrics::Point {
    if (sent) return {};
    sent = true;
    return point;
  });
}

Error Client::SubmitSlice(const Context& ctx, std::vector<metrics::Point> points) {
  // An empty list makes no call at all, whereas a list of nothing but null points still opens one
  // and sends no message.
  if (points.empty()) return {};
  size_t i = 0;
  return stream(ctx, [&]() -> metrics::Point {
    // Null points are skipped here because returning one would end the stream before the rest was
    // sent.
    while (i < points.size()) {
      if (const auto& p = points[i++]) return p;
    }
    return {};
  });
}

Error Client::SubmitPoints(const Context& ctx, metrics::PointIterator& it) {
  Error err = stream(ctx, [&]() -> metrics::Point {
    while (it.Next()) {
      if (auto p = it.Value()) return p;
    }
    return {};
  });
  if (err) return err;
  // A failing iterator looks like the end of the points, so those before the failure have been
  // submitted by now. Its error is reported only when the call itself succeeded.
  return it.Err();
}

// Later submissions find the connection shut down and return errClosed.
Error Client::Close() {
  (void)conn_->Close();
  return {};
}

Result<std::unique_ptr<grpc::ClientStream>> Client::open(const Context& callCtx,
                                                         const CancelFunc& cancel) {
  // The call's own context may have no deadline; the wait for a connection has one, which ends
  // once the call is open.
  std::atomic<bool> timedOut{false};
  CallbackRegistration timer =
      RealClock().AfterFunc(AddDuration(RealClock().SteadyNow(), options_.ConnectTimeout), [&] {
        timedOut = true;
        cancel();
      });
  auto [s, err] = conn_->NewStream(callCtx, submitDesc(), kSubmitMethod);
  (void)timer.Stop();
  if (timedOut) {
    Error last;
    {
      std::lock_guard lock(dial_->mu);
      last = dial_->last;
    }
    std::string text = Sprintf("unable to connect to %s within %s", uri_, options_.ConnectTimeout);
    if (last) text += ": " + last.Message();
    return {nullptr, errors::New(text)};
  }
  if (err) {
    if (errors::Is(err, grpc::ErrClientConnClosing())) return {nullptr, errClosed()};
    // Unavailable before a stream opened: the connection attempt failed.
    if (grpc::CodeOf(err) == grpc::Code::Unavailable) {
      const std::string text = grpc::StatusFromError(err).Message();
      if (certificateRefused(text)) {
        return {nullptr,
                errors::Make<connectError>(
                    grpc::Status(grpc::Code::Unauthenticated,
                                 Sprintf("unable to connect to %s: TLS handshake failed: %s", uri_,
                                         tlsCause(text))),
                    ErrCertificateRefused())};
      }
      Error failed;
      {
        std::lock_guard lock(dial_->mu);
        failed = dial_->failed;
      }
      // The dialer gave up; else the server closed the connection before it was ready (a
      // server at its connection cap, one refusing our certificate after TLS 1.3's handshake):
      // made again as a lost connection is.
      return {nullptr,
              errors::Make<connectError>(
                  grpc::Status(grpc::Code::Unavailable, Sprintf("unable to connect to %s: %s", uri_,
                                                                failed ? failed.Message() : text)),
                  failed ? ErrNoServer() : Error())};
    }
    return {nullptr, callFailure(err)};
  }
  return {std::move(s), {}};
}

Error Client::stream(const Context& ctx, const std::function<metrics::Point()>& next) {
  if (options_.Retries == 0) return attemptCall(ctx, next);
  // The points taken from next so far, replayed first by each new attempt; given up (and the
  // call no longer retried) beyond RetryPoints.
  std::vector<metrics::Point> kept;
  size_t replayed = 0;
  bool keeping = true;
  auto replaying = [&]() -> metrics::Point {
    if (replayed < kept.size()) return kept[replayed++];
    metrics::Point p = next();
    if (p && keeping) {
      if (kept.size() < static_cast<size_t>(options_.RetryPoints)) {
        kept.push_back(p);
        replayed = kept.size();
      } else {
        keeping = false;
        std::vector<metrics::Point>().swap(kept);
        replayed = 0;
      }
    }
    return p;
  };
  const SteadyTime giveUp = AddDuration(RealClock().SteadyNow(), options_.RetryTimeout);
  // A stopping server's calls find another connection at once; a full daemon needs time to
  // drain, and every client it refused is coming back.
  Duration pause = 50 * kMillisecond;
  Duration fullPause = 250 * kMillisecond;
  for (int64_t attempt = 0;; ++attempt) {
    replayed = 0;
    Error err = attemptCall(ctx, replaying);
    if (!err || !retryable(err) || !keeping || attempt >= options_.Retries || ctx.Err()) {
      return err;
    }
    Duration wait;
    if (daemonFull(grpc::StatusFromError(err))) {
      wait = jittered(fullPause);
      fullPause = std::min(2 * fullPause, 5 * kSecond);
    } else {
      wait = pause;
      pause = std::min(2 * pause, Duration(kSecond));
    }
    const SteadyTime at = AddDuration(RealClock().SteadyNow(), wait);
    if (giveUp < at) return err;
    if (auto lg = Log()) lg->Printf("Retrying a call after: %s", log::Escape(err.Message()));
    if (RealClock().Sleep(ctx, wait)) return ctx.Err();
    // After a failed connection attempt calls fail at once until the connection's own back-off
    // has passed: the next attempt waits for that.
    if (conn_->GetState() == grpc::ConnectivityState::kTransientFailure) {
      auto [waitCtx, cancelWait] = WithDeadline(ctx, giveUp);
      (void)conn_->WaitForStateChange(waitCtx, grpc::ConnectivityState::kTransientFailure);
      cancelWait();
      if (ctx.Err()) return ctx.Err();
    }
  }
}

Error Client::attemptCall(const Context& ctx, const std::function<metrics::Point()>& next) {
  if (conn_->GetState() == grpc::ConnectivityState::kShutdown) return errClosed();
  auto [callCtx, cancel] = WithCancel(ctx);
  Error err = [&, &callCtx = callCtx, &cancel = cancel]() -> Error {
    auto [s, oerr] = open(callCtx, cancel);
    if (oerr) return oerr;
    return send(*s, next);
  }();
  cancel();
  return err;
}

Error Client::send(grpc::ClientStream& s, const std::function<metrics::Point()>& next) {
  // One message object for the whole call: its maps keep their storage between points.
  ::metricsdb::Point wire;
  for (metrics::Point p = next(); p; p = next()) {
    wire.Clear();
    fillWirePoint(wire, p);
    if (Error serr = s.SendMsg(wire)) {
      // The call has ended; its status follows.
      if (serr != ErrEOF()) return callFailure(serr);
      break;
    }
  }
  google::protobuf::Empty reply;
  // The reply has no content; what counts is the status that ends the call. This line is also
  // reached when SendMsg reported the end of the stream, and then yields the reason.
  return callFailure(s.CloseAndRecv(&reply));
}

Result<std::shared_ptr<Client>> NewClient(const Context& /*ctx*/,
                                          std::shared_ptr<const ClientConfig> config,
                                          const std::vector<ClientOption>& opts) {
  // Comes first because the code below dereferences the configuration without further checks.
  if (Error err = ClientConfig::Validate(config)) return {nullptr, err};
  clientOptions o;
  for (const auto& opt : opts) opt.apply(o);
  // Must precede the lookup below, which finds only registered compressors.
  grpcsnappy::Register();
  if (!o.Compressor.empty() && !grpc::GetCompressor(o.Compressor)) {
    return {nullptr, Errorf("unknown compressor: %s", o.Compressor)};
  }

  if (o.ConnectTimeout <= Duration()) {
    return {nullptr, Errorf("the connect timeout (%s) must be positive", o.ConnectTimeout)};
  }
  // Zero is allowed and turns retrying off.
  if (o.Retries < 0 || o.Retries > 100) {
    return {nullptr, Errorf("invalid number of retries (%d)", o.Retries)};
  }
  if (o.RetryTimeout <= Duration()) {
    return {nullptr, Errorf("the retry timeout (%s) must be positive", o.RetryTimeout)};
  }
  // stream converts this number to an unsigned size, where a negative one would turn into a huge
  // limit.
  if (o.RetryPoints < 1)
    return {nullptr, Errorf("invalid number of retry points (%d)", o.RetryPoints)};

  std::shared_ptr<const grpc::ClientCredentials> creds;
  if (config->SSLClientCert) {
    auto [cc, err] = grpcutil::NewClientTLSWithCertificate(
        config->SSLCert.value_or(""), *config->SSLClientCert, *config->SSLClientKey);
    if (err) return {nullptr, Errorf("invalid client certificate: %w", err)};
    creds = cc;
  } else {
    creds = grpcutil::NewClientTLS(config->SSLCert.value_or(""));
  }

  // Created before the connection because the dial options need its logger and its dial state.
  std::shared_ptr<Client> c(new Client(o));
  c->uri_ = config->URIs();
  auto lg = c->Log();
  std::vector<grpc::DialOption> dial{
      dialOption(*config, lg, c->dial_),
      grpc::WithChainUnaryInterceptor({grpclog::UnaryClientInterceptor(lg)}),
      grpc::WithChainStreamInterceptor({grpclog::StreamClientInterceptor(lg)}),
      grpc::WithTransportCredentials(std::move(creds)),
      grpc::WithBackoff(o.Backoff),
  };
  if (!o.Compressor.empty()) dial.push_back(grpc::WithDefaultCompressor(o.Compressor));
  if (config->AuthToken) {
    dial.push_back(grpc::WithDefaultCallOptions(
        {grpc::AppendMetadata({{"authorization", "Bearer " + *config->AuthToken}})}));
  }
  // The target names only the first address's host. Which server is really contacted is decided by
  // the function from dialOption, which receives nothing but a context and goes through its own
  // list of addresses.
  auto [conn, err] = grpc::Dial(config->Address.Hostname(), dial);
  if (err) return {nullptr, err};
  c->conn_ = conn;
  return {c, {}};
}

}  // namespace quelt::metricsdb
