/*
 * Puts an HTTP server for the handler on a listener, with TLS if the options ask for it, and runs
 * it on a thread of its own. Accepted connections pass through the optional TLS wrapper to the
 * HTTP server, which calls back into the handler to screen heads, serve requests and count
 * refusals. Shutdown stops the server and then joins the thread.
 */
#include <utility>

#include "log/escape.h"
#include "metrics/influxlisten/influxlisten.h"
#include "platform/base/fmt.h"

namespace quelt::influxlisten {
namespace {

// Runs TLS on every connection the inner listener accepts. The handshake happens on the
// connection's first read, inside the HTTP server's head deadline.
class tlsListener final : public net::Listener {
 public:
  tlsListener(std::shared_ptr<net::Listener> inner,
              std::function<std::shared_ptr<const net::TLSServerConfig>()> tls)
      : inner_(std::move(inner)), tls_(std::move(tls)) {}

  Result<std::shared_ptr<net::Conn>> Accept() override {
    auto [conn, err] = inner_->Accept();
    if (err) return {nullptr, err};
    // tls_ is called for each connection, so a config it newly returns applies from the next
    // accept on.
    return {net::TLSServer(std::move(conn), tls_()), {}};
  }
  Error Close() override { return inner_->Close(); }
  std::shared_ptr<const net::Addr> Addr() const override { return inner_->Addr(); }

 private:
  const std::shared_ptr<net::Listener> inner_;
  const std::function<std::shared_ptr<const net::TLSServerConfig>()> tls_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Serve(std::shared_ptr<net::Listener> listener,
                                              std::shared_ptr<Handler> handler,
                                              const ListenOptions& options) {
  // Keeps the listener as passed in, before the TLS wrapper may replace it.
  std::shared_ptr<net::Listener> accepting = listener;
  if (options.tls) listener = std::make_shared<tlsListener>(std::move(listener), options.tls);
  http::ServerOptions so;
  so.headerTimeout = options.handshakeTimeout;
  so.readTimeout = options.readTimeout;
  so.writeTimeout = options.readTimeout;
  so.idleTimeout = options.idleTimeout;
  so.maxHeaderBytes = options.maxHeaderBytes;
  so.maxBodyBytes = handler->config().maxBodyBytes;
  so.maxBodyBytesInFlight = handler->config().maxBytesInFlight;
  so.minBodyRate = options.minBodyRate;
  so.maxHandlerThreads = options.maxHandlerThreads;
  so.screen = [h = handler.get()](const http::Request& head) { return h->Screen(head); };
  so.refused = [handler](http::Refused why, int status) { handler->CountRefusal(why, status); };
  if (auto lg = options.log) {
    // The line is passed as an argument, so a "%" in it is not read as a format.
    so.errorLog = [lg](const std::string& line) { lg->Printf("%s", log::Escape(line)); };
  }
  auto server = std::make_shared<http::Server>(
      [h = handler.get()](http::ResponseWriter& w, const http::Request& r) { h->ServeHTTP(w, r); },
      std::move(so));
  // If the thread fails to start, s is destroyed with serve_ not joinable and its Shutdown returns
  // early, so the listener is closed by hand below.
  std::unique_ptr<Server> s(new Server(std::move(handler), server, std::move(accepting)));
  try {
    s->serve_ = Thread("influx-serve", [server, listener, loops = options.loops] {
      (void)(loops != nullptr ? server->ServeOnLoops(listener, *loops) : server->Serve(listener));
    });
  } catch (const PanicError& e) {
    (void)listener->Close();
    return {nullptr, Errorf("unable to start the InfluxDB listener: %s", e.what())};
  }
  return {std::move(s), {}};
}

Server::~Server() { (void)Shutdown(Context()); }

// The lock makes concurrent callers wait; once the thread is joined, later calls return no error,
// even if the first one did.
Error Server::Shutdown(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!serve_.Joinable()) return {};
  Error err = http_->Shutdown(ctx);
  // Without a forced close after a failed graceful stop, the join could wait on a server still
  // running.
  if (err) (void)http_->Close();
  serve_.Join();
  return err;
}

}  // namespace quelt::influxlisten
