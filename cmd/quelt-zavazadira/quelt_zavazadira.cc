#include "cmd/quelt-zavazadira/quelt_zavazadira.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cleanup/cleanup.h"
#include "listenutil/listenutil.h"
#include "metrics/bufmetrics/bufmetrics.h"
#include "metrics/influxdb/options.h"
#include "metrics/influxdb/writable.h"
#include "metrics/metricsdb/server.h"
#include "metrics/metricsdb/server_options.h"
#include "metrics/tools.h"
#include "platform/base/process.h"

namespace quelt::daemon {
namespace {

constexpr int kDefaultTCPPort = 12355;

// The stopper's progress, shared between it and run.
struct stopperState {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mu: GracefulStop has returned
};

// The logger to print to: lg, or the discarding one for an absent lg.
log::Interface& logTo(const std::shared_ptr<log::Interface>& lg) {
  return lg ? *lg : *log::Discard();
}

std::vector<listenutil::Option> listenerOptions(const Options& opts,
                                                std::shared_ptr<log::Interface> lg) {
  return {listenutil::MaxNumConnections(opts.MaxNumConnections), listenutil::Log(std::move(lg))};
}

}  // namespace

int Main() {
  const Error err = runMain();
  if (err == Canceled() || err == DeadlineExceeded()) return 1;
  assertNoErr(err);
  return 0;
}

void assertNoErr(const Error& err) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", kAppName, err.Message().c_str());
  Exit(1);
}

Error runMain() {
  const Options opts = setOptions();
  const std::shared_ptr<log::Interface> lg = log::Log();
  auto [ctx, cancel] = WithCancel(Background());
  cleanup::CancelOnSignal(cancel, lg);

  auto [endpoint, err] = connectToEndpoint(opts, lg);
  if (err) {
    cancel();
    (void)cleanup::Run();
    return err;
  }

  try {
    err = run(ctx, opts, endpoint, lg);
  } catch (...) {
    const std::string what = CurrentExceptionText();
    logTo(lg).Printf("Panic in main: %v", what);
    if (!err) err = Errorf("panic in main: %v", what);
  }
  if (auto* c = dynamic_cast<metrics::closer*>(endpoint.get())) {
    Error closeErr = c->Close();
    if (!err) err = closeErr;
  }
  cancel();
  Error cleanupErr = cleanup::Run();
  if (!err) err = cleanupErr;
  return err;
}

Error run(const Context& ctx, const Options& opts, std::shared_ptr<metrics::Interface> endpoint,
          std::shared_ptr<log::Interface> lg) {
  auto [server, err] =
      metricsdb::NewServer({metricsdb::Metrics(std::move(endpoint)),
                            metricsdb::SSLCertAndKey(opts.SSLKeyCert, opts.SSLKey)});
  if (err) return err;
  server->SetLogger(log::PrefixWith(lg, "[metricsdbserver]"));

  // The stopper lives as long as the process: when the listener cannot be made, it stops the
  // server that never served once the exit steps cancel the context.
  auto stopper = std::make_shared<stopperState>();
  Go([ctx, server = server, stopper] {
    {
      std::unique_lock<std::mutex> lock(stopper->mu);
      (void)WaitFor(ctx, lock, stopper->cv, [] { return false; });
    }
    server->GracefulStop();
    std::lock_guard<std::mutex> guard(stopper->mu);
    stopper->stopped = true;
    stopper->cv.notify_all();
  });

  auto [lis, lerr] = createListener(opts, lg);
  if (lerr) return lerr;
  Error serveErr = server->Serve(lis);
  (void)lis->Close();
  if (!serveErr) {
    // Serve returns as soon as the listener closes; the calls still running end before the
    // buffer behind them is closed.
    std::unique_lock<std::mutex> lock(stopper->mu);
    stopper->cv.wait(lock, [&] { return stopper->stopped; });
  }
  return serveErr;
}

Result<std::shared_ptr<metrics::Interface>> connectToEndpoint(const Options& opts,
                                                              std::shared_ptr<log::Interface> lg) {
  auto [writer, err] = connectToInfluxDB(opts, lg);
  if (err) return {nullptr, err};
  std::shared_ptr<metrics::Interface> tagged = assignTags(writer, opts.Tags, lg);
  logTo(lg).Printf(
      "Metric data buffered with settings:\n  flush-interval=%s\n  flush-timeout=%s\n  "
      "max-buffer-size=%d",
      opts.FlushInterval.String(), opts.FlushTimeout.String(), opts.MaxBufferSize);
  auto [buffer, berr] =
      bufmetrics::New(tagged, opts.MaxBufferSize, opts.FlushInterval, opts.FlushTimeout);
  if (berr) return {nullptr, berr};
  buffer->SetLogger(log::PrefixWith(lg, "[buffer]"));
  // A point the writer cannot encode fails its own call here instead of a whole batch later.
  return {influxdb::CheckWritable(buffer, {}, opts.Tags), {}};
}

Result<std::shared_ptr<influxdb::Client>> connectToInfluxDB(const Options& opts,
                                                            std::shared_ptr<log::Interface> lg) {
  logTo(lg).Printf(
      "Connecting to InfluxDB via http://%s/\ninfluxdb-timeout=%s\ninfluxdb-username=%s",
      opts.InfluxDBAddress.String(), opts.InfluxDBTimeout.String(), opts.InfluxDBUsername);
  influxdb::Options options = {
      influxdb::Host(opts.InfluxDBAddress.Hostname()),
      influxdb::Username(opts.InfluxDBUsername),
      influxdb::Password(opts.InfluxDBPassword),
      influxdb::Timeout(opts.InfluxDBTimeout),
  };
  if (opts.InfluxDBAddress.HasPort())
    options.push_back(influxdb::Port(opts.InfluxDBAddress.Port()));
  return influxdb::New(opts.InfluxDBDatabase, options);
}

std::shared_ptr<metrics::Interface> assignTags(std::shared_ptr<metrics::Interface> endpoint,
                                               const metrics::Tags& tags,
                                               std::shared_ptr<log::Interface> lg) {
  logTo(lg).Printf("Global tags settings:\n  tags=%s", tags.String());
  if (tags.empty()) return endpoint;
  return metrics::TagWith(std::move(endpoint), tags);
}

Result<std::shared_ptr<net::Listener>> createListener(const Options& opts,
                                                      std::shared_ptr<log::Interface> lg) {
  Result<std::shared_ptr<net::Listener>> r;
  const std::string scheme = opts.Address.Scheme();
  if (scheme == "ws") {
    r = createWebsocketListener(opts.Address, opts, lg);
  } else if (scheme == "tcp") {
    r = createTCPListener(opts.Address, opts, lg);
  } else {
    r.err = errors::New("unsupported URI scheme: " + scheme);
  }
  if (r.err) logTo(lg).Printf("Error starting listener: %v", r.err);
  return r;
}

Result<std::shared_ptr<net::Listener>> createTCPListener(const address::Address& addr,
                                                         const Options& opts,
                                                         std::shared_ptr<log::Interface> lg) {
  return listenutil::TCPListener(addr.Hostname(), addr.PortOr(kDefaultTCPPort),
                                 listenerOptions(opts, std::move(lg)));
}

Result<std::shared_ptr<net::Listener>> createWebsocketListener(const address::Address& addr,
                                                               const Options& opts,
                                                               std::shared_ptr<log::Interface> lg) {
  auto [l, err] = listenutil::WebsocketListenAndServe(addr.URIWithPort(kDefaultTCPPort),
                                                      listenerOptions(opts, std::move(lg)));
  if (err) return {nullptr, err};
  return {std::make_shared<listenutil::WSListener>(l), {}};
}

}  // namespace quelt::daemon
