/*
 * Sends log messages to a remote log service over gRPC. NewClient checks the configuration, turns
 * its URI into a dialer and fills a shared state with the connection and the RPC client;
 * LogMessage and Close work on that state. A client without state refuses messages, while closing
 * it does nothing.
 */
#include <memory>
#include <utility>

#include "grpcutil/grpcdialer/grpcdialer.h"
#include "grpcutil/grpclog/grpclog.h"
#include "grpcutil/grpcsnappy/grpcsnappy.h"
#include "grpcutil/grpcutil.h"
#include "logger/logd/internal/logdrpc/logdrpc.h"
#include "logger/logd/logd.h"
#include "platform/base/strconv.h"
#include "platform/net/net.h"
#include "platform/url/url.h"

namespace quelt::logd {

class clientState {
 public:
  log::BasicLogable logable;
  std::shared_ptr<grpc::ClientConn> conn;
  std::unique_ptr<logdrpc::LoggerClient> client;  // null in a client not made by NewClient
};

grpc::DialOption createDialFunc(const std::string& uri, std::shared_ptr<log::Interface> lg) {
  auto [u, err] = url::ParseRequestURI(uri);
  if (err || u.Scheme.empty()) Panic("invalid URI: " + uri);
  if (u.Scheme == "ws") return grpcdialer::WebSocketDialer(uri, std::move(lg));
  if (u.Scheme == "tcp") {
    auto [hostPort, serr] = net::SplitHostPort(u.Host);
    if (serr) Panic("invalid URI: " + uri);
    auto [port, perr] = strconv::Atoi(hostPort.second);
    if (perr) Panic("invalid URI: " + uri);
    return grpcdialer::TCPDialer(hostPort.first, static_cast<int>(port), std::move(lg));
  }
  Panic("unsupported URI scheme: " + u.Scheme);
}

Error Client::LogMessage(const Context& ctx, const logger::Message& m) {
  if (!s_ || !s_->client) return errors::New("uninitialised client");
  auto [reply, err] = s_->client->LogMessage(ctx, FromMessage(m));
  return grpcutil::ConvertError(err);
}

Error Client::Close() {
  if (!s_ || !s_->conn) return {};
  return s_->conn->Close();
}

std::shared_ptr<log::Interface> Client::Log() const {
  if (!s_) return log::Discard();
  return s_->logable.Log();
}

void Client::SetLogger(std::shared_ptr<log::Interface> l) {
  if (s_) s_->logable.SetLogger(std::move(l));
}

Result<Client> NewClient(const Context&, const std::shared_ptr<const ClientConfig>& c) {
  if (ClientConfig::Validate(c)) return {Client(), ErrNilConfiguration()};
  auto s = std::make_shared<clientState>();
  // This is the swappable logger of the state, still empty. The dialer and interceptors keep it,
  // so a later SetLogger reaches them too.
  const std::shared_ptr<log::Interface> lg = s->logable.Log();
  const std::string target = c->Address.Hostname();

  // Registered before the dial options below ask for the compressor by name.
  grpcsnappy::Register();
  auto [conn, err] = grpc::Dial(
      target, {
                  createDialFunc(c->URI(), lg),
                  grpc::WithDefaultCallOptions({grpc::UseCompressor("snappy")}),
                  grpc::WithChainUnaryInterceptor({grpclog::UnaryClientInterceptor(lg)}),
                  grpc::WithChainStreamInterceptor({grpclog::StreamClientInterceptor(lg)}),
                  grpc::WithTransportCredentials(grpcutil::NewClientTLS(c->SSLCert)),
              });
  if (err) return {Client(), err};
  // Copied before the next line moves conn away, because Close needs it.
  s->conn = conn;
  s->client = std::make_unique<logdrpc::LoggerClient>(std::move(conn));
  Client client;
  client.s_ = std::move(s);
  return {std::move(client), {}};
}

}  // namespace quelt::logd
