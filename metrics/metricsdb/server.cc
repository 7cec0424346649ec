#include "metrics/metricsdb/server.h"

#include <google/protobuf/empty.pb.h>

#include "grpcutil/grpclog/grpclog.h"
#include "grpcutil/grpcsnappy/grpcsnappy.h"
#include "metrics/metricsdb/internal/metricsdbrpc/decoder.h"
#include "metrics/refusal.h"
#include "platform/base/io.h"
#include "platform/grpc/status.h"

namespace quelt::metricsdb {

streamIterator::streamIterator(grpc::ServerStream& s, ServerCounters* counters, bool unsignedSuffix,
                               size_t maxKeys)
    : stream(s), counters_(counters), maxKeys_(maxKeys), types_(unsignedSuffix) {}

namespace {

// Counts one decoded point under its outcome: refused for its conversion (bytes or values that
// make no point) or its validation, or neither. A field given two types in one call makes no
// point InfluxDB would take beside the call's others: it counts as a conversion refusal.
void count(ServerCounters* c, const Error& e) {
  if (!c) return;
  c->pointsReceived.Inc();
  if (!e) return;
  const metrics::RefusalError* refusal = metrics::RefusalOf(e);
  if (refusal && refusal->Kind() == metrics::Refused::kValidation) {
    c->refusedValidation.Inc();
  } else {
    c->refusedConversion.Inc();
  }
}

// How a call ends when the endpoint refused its points: full stores with RESOURCE_EXHAUSTED, so
// that the client backs off and tries again; a failing spool with UNAVAILABLE; anything else as
// its own status says (a plain error: Unknown with its text).
Error callError(const Error& err) {
  const metrics::RefusalError* refusal = metrics::RefusalOf(err);
  if (!refusal) return err;
  switch (refusal->Kind()) {
    case metrics::Refused::kQueueFull:
      return grpc::NewStatusError(grpc::Code::ResourceExhausted, "queue full");
    case metrics::Refused::kSpoolFull:
      return grpc::NewStatusError(grpc::Code::ResourceExhausted, "spool full");
    case metrics::Refused::kSpoolIO:
      return grpc::NewStatusError(grpc::Code::Unavailable, refusal->Message());
    default:
      return err;
  }
}

}  // namespace

streamIterator::~streamIterator() = default;

bool streamIterator::Next() {
  if (err) return false;
  // The message's bytes are decoded straight into the point: the same result as parsing the
  // generated message and converting it with FromPoint, without the message in between.
  Error convertErr;
  Error recvErr = stream.RecvMsgBytes([&](std::string_view bytes) -> Error {
    auto [point, e] = metricsdbrpc::DecodePoint(bytes, maxKeys_);
    if (!e) {
      if (Error conflict = types_.Check(point)) {
        e = metrics::Refuse(metrics::Refused::kUnwritable,
                            "error converting point format: " + conflict.Message(), conflict);
      }
    }
    count(counters_, e);
    if (e == metricsdbrpc::ErrMalformedPoint()) return grpc::ServerStream::UnmarshalError();
    convertErr = e;
    p = std::move(point);
    return {};
  });
  if (recvErr || convertErr) {
    err = recvErr ? recvErr : convertErr;
    p = metrics::Point();
    return false;
  }
  return true;
}

metrics::Point streamIterator::Value() {
  if (!err) {
    if (!p) Panic("Iteration not started");
    return p;
  }
  if (err == ErrEOF()) Panic("Iteration closed");
  Panic(err.Message());
}

Error streamIterator::Err() {
  // A regular end of stream is not a failure to the caller.
  if (err == ErrEOF()) return {};
  return err;
}

bool streamIterator::Ready() const { return err || stream.MessageReady(); }

Error streamIterator::Close() {
  // An earlier error is kept, so closing never hides why the iteration stopped.
  if (!err) err = ErrEOF();
  return Err();
}

Error metricsServer::Submit(grpc::ServerStream& stream) {
  streamIterator it(stream, &counters_, unsignedSuffix_, maxKeys_);
  const Error err = metrics::SubmitPoints(stream.Context(), endpoint_, it);
  (void)it.Close();
  const Error sendErr = stream.SendMsg(google::protobuf::Empty());
  if (!err) return sendErr;
  return callError(err);
}

Error Server::Serve(std::shared_ptr<net::Listener> lis) { return server_->Serve(std::move(lis)); }

void Server::GracefulStop() { server_->GracefulStop(); }

void Server::Stop() { server_->Stop(); }

void Server::SetLogger(std::shared_ptr<log::Interface> l) {
  service_->Logable().SetLogger(std::move(l));
}

Result<std::shared_ptr<Server>> NewServer(const std::vector<Option>& opts) {
  serverOptions o;
  for (const Option& opt : opts) opt.apply(o);
  std::shared_ptr<const grpc::ServerCredentials> creds = o.Creds;
  if (!creds) {
    if (!o.SSLCert || o.SSLCert->empty() || !o.SSLKey || o.SSLKey->empty()) {
      return {nullptr, errors::New("missing SSL certificate and key pair")};
    }
    auto [made, err] = grpcutil::NewServerTLS(*o.SSLCert, *o.SSLKey);
    if (err) return {nullptr, err};
    creds = std::move(made);
  }

  grpcsnappy::Register();
  auto service = std::make_shared<metricsServer>(o.Metrics, o.UnsignedSuffix, o.MaxKeysPerPoint);
  const std::shared_ptr<log::Interface> lg = service->Logable().Log();
  std::vector<grpc::ServerOption> grpcOptions{
      grpc::ChainUnaryInterceptor({grpclog::UnaryServerInterceptor(lg)}),
      grpc::ChainStreamInterceptor({grpclog::StreamServerInterceptor(lg)}),
      grpc::Creds(creds),
  };
  grpcOptions.insert(grpcOptions.end(), o.GRPCOptions.begin(), o.GRPCOptions.end());
  auto server = std::make_shared<grpc::Server>(std::move(grpcOptions));
  grpc::ServiceDesc desc;
  desc.serviceName = "metricsdb.Metricsdb";
  desc.streams.push_back(grpc::StreamDesc{
      .streamName = "Submit",
      .handler = [service](grpc::ServerStream& stream) { return service->Submit(stream); },
      .serverStreams = false,
      .clientStreams = true,
  });
  server->RegisterService(desc);
  for (const grpc::ServiceDesc& more : o.Services) server->RegisterService(more);
  return {std::make_shared<Server>(std::move(service), std::move(server)), {}};
}

}  // namespace quelt::metricsdb
