/*
 * Takes OTLP request bodies from gRPC or HTTP, decodes them within a shared byte budget, maps them
 * to points and passes those to the endpoint. Both transports go through Export, which knows
 * nothing of status codes: it returns an Outcome, and each transport turns that into its own
 * answer and counts it. Export itself counts points, rejections and budget refusals. The requests
 * in progress share only the atomic counters and the atomic number of bytes held, so no lock is
 * taken here. The metrics page reads the same counters when it is scraped.
 */
#include <google/protobuf/arena.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "metrics/otlp/otlp.h"
#include "metrics/refusal.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "platform/base/ascii.h"
#include "platform/base/budget.h"
#include "platform/base/fmt.h"
#include "platform/grpc/status.h"

namespace quelt::otlp {
namespace {

using Response = ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceResponse;

// The most points in one call to the endpoint: a request that maps to 2500 points goes out as
// 1000, 1000 and 500.
constexpr size_t kSliceSize = 1000;

// Requests are charged this many times their body before they are decoded: protobuf's objects
// take several times the bytes of their encoding.
constexpr size_t kDecodeFactor = 8;

// Both types are compared with a Content-Type already in lower case, so they must be lower case
// themselves.
constexpr char kProtobufType[] = "application/x-protobuf";
constexpr char kJSONType[] = "application/json";

// Relaxed order is enough because no other data is published through these counters.
void bump(std::atomic<int64_t>& c, int64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

// A request whose points were all rejected still counts as partial, not as invalid. kUnsupported
// never comes from here: ServeHTTP counts it before there is an outcome.
Stats::Answer answerOf(const Outcome& o) {
  switch (o.kind) {
    case Outcome::kOK:
      return o.rejections.total > 0 ? Stats::kPartial : Stats::kOK;
    case Outcome::kInvalid:
      return Stats::kInvalid;
    case Outcome::kUnavailable:
      break;
  }
  return Stats::kUnavailable;
}

// With nothing rejected, partial_success stays unset, which is how OTLP tells full success; the
// binary form of the answer is then zero bytes long.
void fillResponse(const Outcome& o, Response& resp) {
  if (o.rejections.total == 0) return;
  auto* ps = resp.mutable_partial_success();
  ps->set_rejected_data_points(o.rejections.total);
  ps->set_error_message(o.rejections.Message());
}

// google.rpc.Status { int32 code = 1; string message = 2; }, encoded by hand: the one message
// of the error answers.
std::string statusProto(int code, std::string_view message) {
  std::string out;
  auto varint = [&](uint64_t v) {
    // Seven bits at a time, lowest first, with the high bit set on every byte but the last: 300
    // becomes ac 02.
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  };
  // A tag byte is the field number times 8 plus the wire type: 08 is field 1 as a varint, 12 (hex)
  // is field 2 with a length before it. Code 3 with the message "no" gives 08 03 12 02 6e 6f.
  out += '\x08';
  varint(static_cast<uint64_t>(code));
  out += '\x12';
  varint(message.size());
  out.append(message);
  return out;
}

}  // namespace

// Each counter is read on its own, so while requests are running the numbers may be slightly out
// of step with one another.
std::string Stats::String() const {
  auto n = [](const std::atomic<int64_t>& v) { return v.load(std::memory_order_relaxed); };
  int64_t g = 0, h = 0, rejectedPoints = 0;
  for (size_t i = 0; i < kAnswers; ++i) {
    g += n(grpc[i]);
    h += n(http[i]);
  }
  for (const auto& r : rejected) rejectedPoints += n(r);
  // Partial answers are part of the request totals as well, and requests with an unsupported
  // Content-Type are shown under invalid.
  return Sprintf(
      "%d gRPC and %d HTTP requests; %d points; %d data points rejected; answered partial %d, "
      "invalid %d, unavailable %d (%d for the budget)",
      g, h, n(points), rejectedPoints, n(grpc[kPartial]) + n(http[kPartial]),
      n(grpc[kInvalid]) + n(http[kInvalid]) + n(http[kUnsupported]),
      n(grpc[kUnavailable]) + n(http[kUnavailable]), n(overBudget));
}

// The mapper must be built from config_, not from the parameter, which has been moved from by
// then. That relies on config_ being declared before mapper_ in the class.
Receiver::Receiver(Config config) : config_(std::move(config)), mapper_(config_.mapping) {
  if (!config_.endpoint) Panic("otlp: no endpoint");
}

Outcome Receiver::Export(const Context& ctx, std::string_view body, Format format) {
  Outcome out;
  // Declared before the arena and so destroyed after it: the decoded request is freed before its
  // share of the budget goes back.
  BudgetShare share(held_, config_.maxBytesInFlight);
  // Used before decoding and again after it. In both places no point has been submitted yet, so
  // the client can send the whole request again.
  auto overBudget = [&] {
    bump(stats_.overBudget);
    out.kind = Outcome::kUnavailable;
    out.retryAfter = true;
    out.message = "too many metrics requests being decoded at once: try again later";
    return out;
  };
  // Charged before any decoding, so a burst of bodies cannot use the memory first and be counted
  // later. A 1 MiB body takes 8 MiB, a sixteenth of the default bound.
  if (!share.Hold(body.size() * kDecodeFactor)) return overBudget();

  // Owns the request and everything in it, so req is never deleted by itself and is gone when
  // Export returns.
  google::protobuf::Arena arena;
  Request* req = google::protobuf::Arena::CreateMessage<Request>(&arena);
  {
    // A body that does not parse is the client's fault: nothing of it reaches the log.
    google::protobuf::LogSilencer silence;
    if (format == Format::kProtobuf) {
      if (!req->ParseFromArray(body.data(), static_cast<int>(body.size()))) {
        out.kind = Outcome::kInvalid;
        out.message = "the request does not decode as an ExportMetricsServiceRequest";
        return out;
      }
    } else {
      google::protobuf::util::JsonParseOptions options;
      // JSON parsing would otherwise fail on a field it does not know, and an exporter with a
      // newer OTLP would be refused; the binary parser accepts such fields anyway.
      options.ignore_unknown_fields = true;
      const auto status = google::protobuf::util::JsonStringToMessage(
          google::protobuf::StringPiece(body.data(), body.size()), req, options);
      if (!status.ok()) {
        out.kind = Outcome::kInvalid;
        out.message = "the request does not decode as an ExportMetricsServiceRequest: " +
                      std::string(status.message());
        return out;
      }
    }
  }
  // Replaces the estimate by the real cost. A 1 MiB body whose arena took 5 MiB goes from 8 MiB
  // down to 6, while one that grew more than expected may be refused here.
  if (!share.Hold(body.size() + static_cast<size_t>(arena.SpaceAllocated()))) return overBudget();

  std::vector<metrics::Point> slice;
  Error submitErr;
  // Swapping leaves slice empty and ready for the next points while the full list is moved to the
  // endpoint. accepted grows only once the endpoint has taken the list; an empty slice, as when
  // every point was rejected, makes no call.
  auto submit = [&]() -> Error {
    if (slice.empty()) return {};
    const auto n = static_cast<int64_t>(slice.size());
    std::vector<metrics::Point> points;
    points.swap(slice);
    if (Error err = metrics::SubmitSlice(ctx, config_.endpoint, std::move(points))) return err;
    out.accepted += n;
    return {};
  };
  // The clock is read once, so all points without a time of their own get the same one.
  Error err = mapper_.Map(*req, config_.clock->Now(), out.rejections, [&](metrics::Point p) {
    slice.push_back(std::move(p));
    return slice.size() >= kSliceSize ? submit() : Error();
  });
  // Sends the last, shorter list, unless a refusal has already ended the mapping.
  if (!err) err = submit();
  // Done on failure too, since lists taken before a refusal stay accepted: 2500 points refused at
  // the second list still add 1000.
  bump(stats_.points, out.accepted);
  for (size_t i = 0; i < kRejectedReasons; ++i)
    bump(stats_.rejected[i], out.rejections.byReason[i]);
  if (err) {
    out.kind = Outcome::kUnavailable;
    const metrics::RefusalError* refusal = metrics::RefusalOf(err);
    // Only a refusal of a retryable kind sets retryAfter. Other errors, such as a failed write,
    // are still answered as unavailable but with the endpoint's own text.
    if (refusal && metrics::Retryable(refusal->Kind())) {
      out.retryAfter = true;
      out.message = refusal->Kind() == metrics::Refused::kQueueFull ? "queue full: try again later"
                                                                    : "spool full: try again later";
    } else {
      out.message = Sprintf("unable to accept the points: %v", err);
    }
  }
  return out;
}

grpc::ServiceDesc Receiver::Desc() {
  grpc::ServiceDesc d;
  d.serviceName = kServiceName;
  // A unary method taken as a stream, for the message's bytes: they are charged to the budget
  // before they are decoded.
  d.streams.push_back(grpc::StreamDesc{
      .streamName = "Export",
      .handler = [this](grpc::ServerStream& stream) -> Error {
        Outcome o;
        // The bytes are decoded, mapped and submitted inside the callback, so the view is not used
        // after it returns; only the outcome is kept.
        Error recvErr = stream.RecvMsgBytes([&](std::string_view bytes) -> Error {
          o = Export(stream.Context(), bytes, Format::kProtobuf);
          return {};
        });
        // No message was received, so there is no outcome to count and the error goes back as it
        // is.
        if (recvErr) return recvErr;
        bump(stats_.grpc[answerOf(o)]);
        // Failures travel as the call's status, and only OK sends a message, with any rejected
        // points described in it. retryAfter has no counterpart here.
        switch (o.kind) {
          case Outcome::kInvalid:
            return grpc::NewStatusError(grpc::Code::InvalidArgument, o.message);
          case Outcome::kUnavailable:
            return grpc::NewStatusError(grpc::Code::Unavailable, o.message);
          case Outcome::kOK:
            break;
        }
        Response resp;
        fillResponse(o, resp);
        return stream.SendMsg(resp);
      },
      .serverStreams = false,
      .clientStreams = false,
  });
  return d;
}

void Receiver::ServeHTTP(http::ResponseWriter& w, const http::Request& r, std::string_view body) {
  // Lower case and without parameters, so "Application/JSON; charset=utf-8" compares as
  // "application/json". The second trim removes a space before the semicolon.
  std::string type = ascii::ToLower(ascii::TrimSpace(r.header.Get("Content-Type")));
  if (const size_t semi = type.find(';'); semi != std::string::npos) {
    type = std::string(ascii::TrimSpace(std::string_view(type).substr(0, semi)));
  }
  const bool json = type == kJSONType;
  // Answers in the format of the request. An unsupported type is not JSON, so its 415 carries the
  // protobuf form.
  auto answerStatus = [&](int httpCode, int grpcCode, const std::string& message) {
    // The message can quote bytes from the client that are not UTF-8. The JSON writer would throw
    // on them by default, so it is told to replace them.
    if (json) {
      w.Headers().Set("Content-Type", kJSONType);
      w.WriteHeader(httpCode);
      (void)w.WriteString(nlohmann::json{{"code", grpcCode}, {"message", message}}.dump(
                              -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                          "\n");
      return;
    }
    w.Headers().Set("Content-Type", kProtobufType);
    w.WriteHeader(httpCode);
    (void)w.WriteString(statusProto(grpcCode, message));
  };
  if (!json && type != kProtobufType) {
    // Counted here because Export is not called for such a request.
    bump(stats_.http[Stats::kUnsupported]);
    answerStatus(415, static_cast<int>(grpc::Code::InvalidArgument),
                 Sprintf("unsupported Content-Type %q: it must be %s or %s", type, kProtobufType,
                         kJSONType));
    return;
  }
  const Outcome o = Export(Background(), body, json ? Format::kJSON : Format::kProtobuf);
  bump(stats_.http[answerOf(o)]);
  switch (o.kind) {
    case Outcome::kInvalid:
      answerStatus(400, static_cast<int>(grpc::Code::InvalidArgument), o.message);
      return;
    case Outcome::kUnavailable:
      // Has to be set before answerStatus, which sends the headers.
      if (o.retryAfter) w.Headers().Set("Retry-After", "1");
      answerStatus(503, static_cast<int>(grpc::Code::Unavailable), o.message);
      return;
    case Outcome::kOK:
      break;
  }
  Response resp;
  fillResponse(o, resp);
  std::string out;
  if (json) {
    // The default options leave out unset fields, so full success is "{}", and write 64-bit
    // integers as strings, as OTLP's JSON has them.
    google::protobuf::util::JsonPrintOptions options;
    (void)google::protobuf::util::MessageToJsonString(resp, &out, options);
  } else {
    (void)resp.SerializeToString(&out);
  }
  w.Headers().Set("Content-Type", json ? kJSONType : kProtobufType);
  w.WriteHeader(200);
  (void)w.WriteString(out);
}

// Each family asks for the receiver anew at every scrape, and the shared pointer it gets keeps
// that receiver alive while it is read. If another receiver is returned later, the counts are that
// one's own.
void AddMetrics(prometheus::Registry& registry,
                std::function<std::shared_ptr<Receiver>()> receiver) {
  using prometheus::Type;
  using samples = std::vector<std::pair<prometheus::Labels, double>>;
  // Prometheus samples are doubles, which hold counts exactly up to 2^53.
  auto v = [](const std::atomic<int64_t>& a) {
    return static_cast<double>(a.load(std::memory_order_relaxed));
  };
  registry.Add("quelt_otlp_requests_total",
               "OpenTelemetry metrics requests, by transport and answer.", Type::kCounter,
               [receiver, v] {
                 const std::shared_ptr<Receiver> r = receiver();
                 if (!r) return samples{};
                 const Stats& s = r->stats();
                 auto row = [](const char* transport, const char* code, double n) {
                   return std::pair<prometheus::Labels, double>{
                       {{"transport", transport}, {"code", code}}, n};
                 };
                 // Partial answers are added to the successful ones because both leave with the
                 // same code. Every row is present even at zero, so a series exists before its
                 // first request.
                 return samples{
                     row("grpc", "OK", v(s.grpc[Stats::kOK]) + v(s.grpc[Stats::kPartial])),
                     row("grpc", "InvalidArgument", v(s.grpc[Stats::kInvalid])),
                     row("grpc", "Unavailable", v(s.grpc[Stats::kUnavailable])),
                     row("http", "200", v(s.http[Stats::kOK]) + v(s.http[Stats::kPartial])),
                     row("http", "400", v(s.http[Stats::kInvalid])),
                     row("http", "415", v(s.http[Stats::kUnsupported])),
                     row("http", "503", v(s.http[Stats::kUnavailable])),
                 };
               });
  registry.Add("quelt_otlp_points_total", "Points accepted from OpenTelemetry metrics.",
               Type::kCounter, [receiver, v] {
                 const std::shared_ptr<Receiver> r = receiver();
                 return r ? samples{{{}, v(r->stats().points)}} : samples{};
               });
  registry.Add("quelt_otlp_points_rejected_total",
               "OpenTelemetry data points rejected (partial success), by reason.", Type::kCounter,
               [receiver, v] {
                 const std::shared_ptr<Receiver> r = receiver();
                 if (!r) return samples{};
                 samples out;
                 // The index is cast to the enum, so Rejected must run from 0 without gaps and
                 // kRejectedReasons must be its size; a new reason needs both changed, and a
                 // label.
                 for (size_t i = 0; i < kRejectedReasons; ++i) {
                   out.push_back({{{"reason", RejectedLabel(static_cast<Rejected>(i))}},
                                  v(r->stats().rejected[i])});
                 }
                 return out;
               });
  registry.Add("quelt_otlp_budget_refused_total",
               "OpenTelemetry requests refused: too many bytes being decoded at once.",
               Type::kCounter, [receiver, v] {
                 const std::shared_ptr<Receiver> r = receiver();
                 return r ? samples{{{}, v(r->stats().overBudget)}} : samples{};
               });
}

}  // namespace quelt::otlp
