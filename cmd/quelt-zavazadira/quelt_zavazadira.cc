/*
 * Takes the daemon from its options to its exit status. Credentials are loaded first, then one
 * delivery endpoint per InfluxDB address is connected and the operations server started, and after
 * that run opens the doors and serves until the context is cancelled. Cancelling wakes a stopper
 * thread, which stops the doors side by side and closes the delivery endpoint behind them. One
 * shutdownBound is shared by the stopper and the main thread, so both work against the same
 * deadline. SIGHUP reloads tokens and TLS files into the holders the doors and clients already
 * use, and a failed reload keeps what was loaded.
 */
#include "cmd/quelt-zavazadira/quelt_zavazadira.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cleanup/cleanup.h"
#include "cmd/quelt-zavazadira/ops.h"
#include "flag/flag.h"
#include "grpcutil/auth.h"
#include "grpcutil/health/health.h"
#include "grpcutil/server_tls.h"
#include "listenutil/listenutil.h"
#include "metrics/influxdb/options.h"
#include "metrics/metricsdb/server.h"
#include "metrics/metricsdb/server_options.h"
#include "metrics/otlp/otlp.h"
#include "platform/base/ascii.h"
#include "platform/base/clock.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/strconv.h"
#include "platform/event/event.h"
#include "platform/grpc/credentials.h"
#include "sslflag/sslflag.h"

namespace quelt::daemon {
namespace {

// The rate at which each logger of lines that clients cause (refused connections, failed and
// cancelled calls) passes lines on; the rest are counted.
constexpr int kClientLogLinesPerSecond = 20;

// Used for both tcp and ws addresses that name no port.
constexpr int kDefaultTCPPort = 12355;

// The stopper's progress, shared between it and run.
struct stopperState {
  // The stopper also holds this lock while it waits for the context to be cancelled; run waits on
  // the same cv for stopped.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // guarded by mu: GracefulStop has returned
};

// The logger to print to: lg, or the discarding one for an absent lg.
log::Interface& logTo(const std::shared_ptr<log::Interface>& lg) {
  // An absent logger is an ordinary case: runMain connects the checker clients with nullptr to
  // keep their settings out of the log.
  return lg ? *lg : *log::Discard();
}

// Shared by the TCP and the websocket listener, so that both get the same limits. onListening
// reports the address actually bound, which matters when port 0 leaves the choice to the system.
std::vector<listenutil::Option> listenerOptions(const Options& opts,
                                                std::shared_ptr<log::Interface> lg,
                                                const ListeningFn& onListening) {
  return {listenutil::MaxNumConnections(opts.MaxNumConnections),
          listenutil::MaxConnectionsPerIP(opts.MaxConnectionsPerIP),
          listenutil::ProxyProtocol(opts.ProxyProtocol),
          listenutil::HandshakeTimeout(opts.HandshakeTimeout),
          listenutil::Log(log::RateLimit(std::move(lg), kClientLogLinesPerSecond)),
          listenutil::AnyPortForZero(),
          listenutil::OnListening(onListening)};
}

// The client authorities of opts, PEM; empty when none are configured.
Result<std::string> clientAuthorities(const Options& opts) {
  // No file means no client check: the empty string goes on to ServerTLS as it is, with no error.
  if (opts.SSLClientCAFile.empty()) return {};
  auto [pem, err] = sslflag::ParseSSLCert(opts.SSLClientCAFile, "");
  if (err) return {{}, Errorf("client authorities: %w", err)};
  // An empty file would silently turn the check off.
  if (strconv::TrimSpace(pem).empty()) {
    return {{}, Errorf("client authorities: no certificate in %s", opts.SSLClientCAFile)};
  }
  return {std::move(pem), {}};
}

// err, from building the TLS configuration of opts, prefixed with where the part it is about
// came from ("-ssl-key-file /etc/quelt/key.pem: tls: failed to find any PEM data in key input"),
// or both parts of the pair when the TLS library's text does not say which.
Error namingSources(const Options& opts, const Error& err) {
  // The part is found by searching the library's message, and the first match wins. If its wording
  // ever changes, nothing breaks: source stays at the pair, for example "QUELT_SSL_KEY_CERT and
  // QUELT_SSL_KEY" when neither file flag is set.
  const std::string text = err.Message();
  const std::string cert = opts.SSLKeyCertFile.empty()
                               ? std::string("QUELT_SSL_KEY_CERT")
                               : "-ssl-key-cert-file " + opts.SSLKeyCertFile;
  const std::string key =
      opts.SSLKeyFile.empty() ? std::string("QUELT_SSL_KEY") : "-ssl-key-file " + opts.SSLKeyFile;
  std::string source = cert + " and " + key;
  if (text.find("in key input") != std::string::npos) {
    source = key;
  } else if (text.find("in certificate input") != std::string::npos) {
    source = cert;
  } else if (text.find("client authority") != std::string::npos) {
    source = "-ssl-client-ca-file " + opts.SSLClientCAFile;
  }
  return Errorf("%s: %w", source, err);
}

}  // namespace

// Cancellation and an expired deadline give status 1 without a message. Any other error is printed
// by assertNoErr, which exits with 1 itself, so 0 is reached only without an error.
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

// Every return after the context is made goes through cancel and then cleanup::Run. Of several
// errors the earliest is returned: run's, then the endpoint's close, then the clean-up's.
Error runMain() {
  // SIGHUP never ends the daemon, not even while it starts (the logger comes with the options).
  cleanup::OnHangup(nullptr, nullptr);
  const Options opts = setOptions();
  const std::shared_ptr<log::Interface> lg = log::Log();
  auto [ctx, cancel] = WithCancel(Background());
  cleanup::CancelOnSignal(cancel, lg);
  cleanup::OnHangup(nullptr, lg);
  if (opts.InfluxDBTLS) cleanup::OnHangup(influxDBTLSReloader(opts, lg), nullptr);

  // What the doors need from files comes first, so that a mistake in one stops the start
  // before anything has been connected or started.
  auto [creds, crerr] = loadCredentials(opts);
  if (crerr) {
    cancel();
    (void)cleanup::Run();
    return crerr;
  }

  // Only made here: the time starts to count at the first Start, not while the daemon runs.
  auto bound = std::make_shared<shutdownBound>(opts.ShutdownTimeout);
  auto [endpoint, err] = connectToReplicas(opts, lg);
  if (err) {
    cancel();
    (void)cleanup::Run();
    return err;
  }

  // Metrics, health checks and the InfluxDB checks, through clients of their own.
  std::vector<Ops::Destination> dests;
  // Keeps the first failure of the steps below, so that one block can undo them all.
  Error cerr;
  // The index serves both lists, so it relies on connectToReplicas adding one destination per
  // address in the order of the addresses.
  for (size_t i = 0; i < endpoint->Destinations().size(); ++i) {
    const delivery::Replicas::Destination& d = endpoint->Destinations()[i];
    Options one = opts;
    one.InfluxDBAddresses = {opts.InfluxDBAddresses[i]};
    // No logger: connectToReplicas has already logged the settings for this address.
    auto [checker, err] = connectToInfluxDB(one, nullptr);
    if (err) {
      cerr = err;
      break;
    }
    dests.push_back({d.name, d.endpoint, checker});
  }
  std::shared_ptr<Ops> ops;
  if (!cerr) {
    ops = std::make_shared<Ops>(opts, std::move(dests), lg);
    auto [loops, lerr] = ioLoops(opts);
    // When the loops cannot be made, Start is not called, yet Close below still is, because ops
    // exists by then.
    cerr = lerr ? Errorf("unable to start the I/O threads: %w", lerr) : ops->Start(ctx, loops);
  }
  if (cerr) {
    if (ops) ops->Close();
    cancel();
    (void)endpoint->Close();
    (void)cleanup::Run();
    return cerr;
  }

  // An exception becomes an error here so that the steps after the block still run: the last
  // writes, the closing of ops and the clean-up.
  try {
    err = run(ctx, opts, creds, endpoint, lg, bound, ops);
  } catch (...) {
    const std::string what = CurrentExceptionText();
    logTo(lg).Printf("Panic in main: %v", what);
    if (!err) err = Errorf("panic in main: %v", what);
  }
  // However run ended, the final writes have the stop's time and no more.
  (void)bound->Start();
  // After a normal stop the stopper has closed the endpoint already and this asks for the result
  // again. When run failed before the stopper was woken, this is the close that does the work.
  Error closeErr = endpoint->Close(bound->Ctx());
  for (const std::string& line : endpoint->DeliveryLines()) logTo(lg).Printf("%s", line);
  ops->Close();
  // Replaces err only when run succeeded, so a failed close never hides the reason the daemon
  // ended.
  if (!err) err = closeErr;
  cancel();
  Error cleanupErr = cleanup::Run();
  if (!err) err = cleanupErr;
  return err;
}

// The context hangs off Background rather than the daemon's own context: that one is cancelled to
// begin the stop, and the final writes have to outlive it.
shutdownBound::shutdownBound(Duration timeout) : timeout_(timeout) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

// The first call fixes the deadline and sets the timer that cancels ctx_; later calls return the
// same deadline. With a timeout of 10 s, if the stopper calls at second 0 and the main thread at
// second 4, both get second 10 and the main thread has 6 s left.
SteadyTime shutdownBound::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!deadline_) {
    deadline_ = AddDuration(RealClock().SteadyNow(), timeout_);
    timer_ = RealClock().AfterFunc(*deadline_, cancel_);
  }
  return *deadline_;
}

// Empty until Start has been called, which means no stop has begun.
std::optional<SteadyTime> shutdownBound::Deadline() {
  std::lock_guard<std::mutex> lock(mu_);
  return deadline_;
}

// Checks the clock as well as the context, since the timer may fire a little after the deadline
// has passed. Deadline takes mu_, so this must not be called with mu_ held.
bool shutdownBound::Over() {
  if (ctx_.Done()) return true;
  const std::optional<SteadyTime> d = Deadline();
  return d && RealClock().SteadyNow() >= *d;
}

// Lets running calls finish for half of the timeout, then ends them, leaving the other half for
// the sink's final writes. GracefulStop blocks, so it runs on a thread of its own and reports
// through progress. With a timeout of 30 s, calls still running after 15 s are ended.
void stopServer(const std::shared_ptr<grpcutil::Server>& server, Duration timeout,
                const std::shared_ptr<log::Interface>& lg) {
  struct progress {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;  // guarded by mu
  };
  // Shared with the thread, which may still be notifying or unlocking when this function has seen
  // stopped and returned.
  auto p = std::make_shared<progress>();
  const Error err = TryGo("graceful-stop", [server, p] {
    server->GracefulStop();
    std::lock_guard<std::mutex> lock(p->mu);
    p->stopped = true;
    p->cv.notify_all();
  });
  // Without a thread there is no way to limit a graceful stop, so the calls are ended straight
  // away.
  if (err) {
    logTo(lg).Printf("Stopping at once: %v", err);
    server->Stop();
    return;
  }
  const Duration half(timeout.Nanoseconds() / 2);
  std::unique_lock<std::mutex> lock(p->mu);
  // The predicate covers a stop that finished before the wait began as well as spurious wake-ups.
  if (p->cv.wait_for(lock, std::chrono::nanoseconds(half.Nanoseconds()),
                     [&] { return p->stopped; })) {
    return;
  }
  // The graceful-stop thread needs this lock to set stopped, so it is not held during Stop.
  lock.unlock();
  logTo(lg).Printf("Ending the calls still running after %s", half.String());
  server->Stop();
  lock.lock();
  // Has no time limit: it counts on Stop ending the calls that GracefulStop is waiting for.
  p->cv.wait(lock, [&] { return p->stopped; });
}

// The pair is required even when the InfluxDB door is plaintext, because the gRPC server takes its
// credentials from the result. Errors of clientAuthorities already say what they are about, so
// only those from building the configuration pass through namingSources.
Result<std::shared_ptr<grpcutil::ServerTLS>> serverCredentials(const Options& opts) {
  if (opts.SSLKeyCert.empty() || opts.SSLKey.empty()) {
    return {nullptr, errors::New("missing SSL certificate and key pair")};
  }
  auto [cas, err] = clientAuthorities(opts);
  if (err) return {nullptr, err};
  auto [tls, terr] = grpcutil::ServerTLS::New(opts.SSLKeyCert, opts.SSLKey, cas);
  if (terr) return {nullptr, namingSources(opts, terr)};
  return {tls, {}};
}

// tokens stays null without -auth-token-file, and the doors read that as no token check: run adds
// no token options and startInfluxDBListener sets no authorize function.
Result<credentials> loadCredentials(const Options& opts) {
  credentials c;
  auto [tls, err] = serverCredentials(opts);
  if (err) return {{}, err};
  c.tls = std::move(tls);
  if (!opts.AuthTokenFile.empty()) {
    auto [auth, aerr] = grpcutil::TokenAuth::Load(opts.AuthTokenFile);
    if (aerr) return {{}, aerr};
    c.tokens = std::move(auth);
  }
  return {std::move(c), {}};
}

// The I/O loops of the process, made by the first run with -io-threads and kept until exit:
// connections may still end on them while the process stops.
Result<event::Group*> ioLoops(const Options& opts) {
  static std::mutex mu;
  static event::Group* loops = nullptr;
  std::lock_guard lock(mu);
  if (loops == nullptr) {
    const size_t n =
        opts.IOThreads > 0 ? static_cast<size_t>(opts.IOThreads) : event::DefaultLoopCount();
    // Only the call that makes the group looks at IOThreads. A failure leaves loops null, so a
    // later call tries again. The group is released from its owner on purpose and never destroyed.
    auto [g, err] = event::Group::New(n, "io");
    if (err) return {nullptr, err};
    loops = g.release();
  }
  return {loops, {}};
}

// The casts expect options that are not negative and fit the target types. The I/O loops and the
// token check are not here; run appends them.
std::vector<grpc::ServerOption> serverLimits(const Options& opts,
                                             const std::shared_ptr<log::Interface>& lg) {
  return {
      grpc::MaxCalls(static_cast<uint32_t>(opts.MaxCalls)),
      grpc::MaxConcurrentStreams(static_cast<uint32_t>(opts.MaxStreamsPerConnection)),
      grpc::MaxConnectionMemory(static_cast<size_t>(opts.MaxConnectionMemory)),
      grpc::InitialWindowSize(static_cast<int32_t>(kStreamWindow)),
      grpc::MaxRecvMsgSize(static_cast<size_t>(opts.MaxMessageSize)),
      grpc::ConnectionTimeout(opts.HandshakeTimeout),
      grpc::IdleTimeout(opts.IdleTimeout),
      grpc::Keepalive(opts.KeepaliveTime, opts.KeepaliveTimeout),
      grpc::CallIdleTimeout(opts.CallIdleTimeout),
      grpcutil::ErrorLog(
          log::RateLimit(log::PrefixWith(lg, "[metricsdbserver]"), kClientLogLinesPerSecond)),
  };
}

// The function works on a copy of the options from the start, so each reload begins from those and
// not from the previous reload. Tokens and TLS are reloaded independently: a bad token file does
// not keep a new key pair from being taken.
std::function<void()> reloader(const Options& opts, std::shared_ptr<grpcutil::TokenAuth> tokens,
                               std::shared_ptr<grpcutil::ServerTLS> tls,
                               std::shared_ptr<log::Interface> lg) {
  return [opts, tokens = std::move(tokens), tls = std::move(tls), lg = std::move(lg)] {
    if (tokens) {
      if (Error err = tokens->Reload()) {
        logTo(lg).Printf("Keeping the tokens loaded before: %v", err);
      } else {
        logTo(lg).Printf("Reloaded %d tokens from %s",
                         Int(static_cast<int64_t>(tokens->Tokens()->Size())), tokens->Path());
      }
    }
    // One file is enough to reload the pair; the part without a file keeps its value from the
    // start.
    const bool keyFiles = !opts.SSLKeyCertFile.empty() || !opts.SSLKeyFile.empty();
    if (!keyFiles && opts.SSLClientCAFile.empty()) return;
    // One holder serves every TLS door with both, so each reload builds both, for all doors at
    // once, from what is there now.
    auto [fresh, err] = reloadKeyPair(opts);
    // The start refuses an empty part as well, so a file that has become empty cannot replace a
    // working pair.
    if (!err && (fresh.SSLKeyCert.empty() || fresh.SSLKey.empty())) {
      err = errors::New("missing SSL certificate and key pair");
    }
    // From here each step runs only if the one before succeeded, so tls->Reload sees a complete
    // set of pair and authorities or is not called.
    std::string cas;
    if (!err) {
      auto r = clientAuthorities(fresh);
      cas = std::move(r.value);
      err = r.err;
    }
    if (!err) err = tls->Reload(fresh.SSLKeyCert, fresh.SSLKey, cas);
    // Done before the error is looked at, so that the copy of the key is cleared on both paths.
    sslflag::Wipe(fresh.SSLKey);
    if (err) {
      logTo(lg).Printf(
          "Keeping the %s loaded before: %v",
          keyFiles ? (opts.SSLClientCAFile.empty() ? "key pair" : "key pair and client authorities")
                   : "client authorities",
          err);
      return;
    }
    if (keyFiles) {
      logTo(lg).Printf("Reloaded the key pair from %s and %s",
                       opts.SSLKeyCertFile.empty() ? "QUELT_SSL_KEY_CERT" : opts.SSLKeyCertFile,
                       opts.SSLKeyFile.empty() ? "QUELT_SSL_KEY" : opts.SSLKeyFile);
    }
    if (!opts.SSLClientCAFile.empty()) {
      logTo(lg).Printf("Reloaded the client authorities from %s", opts.SSLClientCAFile);
    }
  };
}

// Reloads the same InfluxDBTLS that connectToInfluxDB hands to the https clients, so the clients
// need not be made anew. runMain registers this only when that configuration exists.
std::function<void()> influxDBTLSReloader(const Options& opts, std::shared_ptr<log::Interface> lg) {
  return [opts, lg = std::move(lg)] {
    // With neither file set there is nothing to read again, and the signal passes without a log
    // line.
    if (opts.InfluxDBCAFile.empty() && opts.InfluxDBClientCertFile.empty()) return;
    auto [tls, err] = readInfluxDBTLS(opts);
    if (!err) err = opts.InfluxDBTLS->Reload(tls);
    sslflag::Wipe(tls.key);
    if (err) {
      logTo(lg).Printf("Keeping the InfluxDB TLS files loaded before: %v", err);
      return;
    }
    // Lists only the files that are set, separated by commas: a CA and a client certificate
    // without a key file give "ca.pem, client.pem".
    std::string files;
    for (const std::string* f :
         {&opts.InfluxDBCAFile, &opts.InfluxDBClientCertFile, &opts.InfluxDBClientKeyFile}) {
      if (!f->empty()) files += (files.empty() ? "" : ", ") + *f;
    }
    logTo(lg).Printf("Reloaded the InfluxDB TLS files %s", files);
  };
}

// Takes the options by value and returns them with the parts that have a file read again; the
// other parts stay as given. On an error the result holds empty options, never a new certificate
// beside an old key.
Result<Options> reloadKeyPair(Options opts) {
  if (!opts.SSLKeyCertFile.empty()) {
    auto [cert, err] = sslflag::ParseSSLCert(opts.SSLKeyCertFile, "");
    if (err) return {{}, err};
    opts.SSLKeyCert = std::move(cert);
  }
  if (!opts.SSLKeyFile.empty()) {
    auto [key, err] = sslflag::ReadPrivateKeyFile(opts.SSLKeyFile);
    if (err) return {{}, err};
    // Clears this copy's old key before the new one is moved over it.
    sslflag::Wipe(opts.SSLKey);
    opts.SSLKey = std::move(key);
  }
  return {std::move(opts), {}};
}

// Stops all doors at the same time and closes the sink only after each has finished, so that no
// request still being answered finds it closed. The time the doors take counts against the same
// bound as the final writes. With no doors it just closes the sink; the result is that of Close.
Error stopInOrder(const std::vector<std::function<void()>>& stopDoors, delivery::Sink& sink,
                  shutdownBound& bound) {
  (void)bound.Start();
  std::vector<Thread> stopping;
  // Begins at 1 because the first door is stopped on the calling thread: with gRPC and InfluxDB
  // doors, one extra thread is started.
  for (size_t i = 1; i < stopDoors.size(); ++i) stopping.emplace_back("door-stop", stopDoors[i]);
  if (!stopDoors.empty()) stopDoors[0]();
  for (Thread& t : stopping) t.Join();
  return sink.Close(bound.Ctx());
}

// Opens the InfluxDB door, then the main listener, and blocks in Serve. ops may be null, which
// leaves out metrics, health and readiness. After a clean stop it returns only once the stopper
// has closed the sink.
Error run(const Context& ctx, const Options& opts, const credentials& creds,
          std::shared_ptr<delivery::Replicas> endpoint, std::shared_ptr<log::Interface> lg,
          std::shared_ptr<shutdownBound> bound, std::shared_ptr<Ops> ops) {
  logTo(lg).Printf(
      "Client limits:\n  max-calls=%d\n  max-streams-per-connection=%d\n  "
      "max-connection-memory=%s\n  max-message-size=%s\n  handshake-timeout=%s\n  "
      "idle-timeout=%s\n  call-idle-timeout=%s\n  keepalive-time=%s\n  keepalive-timeout=%s\n  "
      "shutdown-timeout=%s",
      opts.MaxCalls, opts.MaxStreamsPerConnection, flag::FormatByteSize(opts.MaxConnectionMemory),
      flag::FormatByteSize(opts.MaxMessageSize), opts.HandshakeTimeout.String(),
      opts.IdleTimeout.String(), opts.CallIdleTimeout.String(), opts.KeepaliveTime.String(),
      opts.KeepaliveTimeout.String(), opts.ShutdownTimeout.String());
  logTo(lg).Printf("Client authentication:\n  ssl-client-ca-file=%s\n  auth-token-file=%s",
                   opts.SSLClientCAFile, opts.AuthTokenFile);
  const std::shared_ptr<grpcutil::ServerTLS>& tls = creds.tls;
  const std::shared_ptr<grpcutil::TokenAuth>& tokens = creds.tokens;
  std::vector<grpc::ServerOption> grpcOptions = serverLimits(opts, lg);
  {
    // The same loops that ops was started with; this call only fetches them.
    auto [loops, eerr] = ioLoops(opts);
    if (eerr) return Errorf("unable to start the I/O threads: %w", eerr);
    // Not knowing the limit is logged and does not stop the start.
    auto [files, ferr] = event::RaiseFileLimit();
    if (ferr) {
      logTo(lg).Printf("I/O threads: %d; the open file limit is unknown: %v", loops->Size(), ferr);
    } else {
      logTo(lg).Printf("I/O threads: %d; open file limit: %d", loops->Size(), files);
    }
    grpcOptions.push_back(grpc::IOLoops(loops));
  }
  if (tokens) {
    // Load balancers probe health without credentials.
    for (grpc::ServerOption& o : tokens->ServerOptions(health::IsHealthMethod)) {
      grpcOptions.push_back(std::move(o));
    }
  }
  // The doors' bound addresses for -listen-address-file, in the order they open.
  std::vector<std::pair<std::string, std::string>> doors;
  if (ops && !ops->MetricsAddress().empty()) {
    doors.emplace_back("metrics-address", ops->MetricsAddress());
  }
  // The InfluxDB-compatible endpoint shares the chain, the tokens and the stop; its /health is
  // /readyz's decision.
  std::function<std::string()> readiness;
  if (ops) {
    // Holds ops weakly because ops is handed this very server by SetWriteAPI below: strong
    // pointers both ways could keep each other alive. An empty result means ready; any other text
    // is the reason for not being ready.
    readiness = [weak = std::weak_ptr<Ops>(ops)]() -> std::string {
      const std::shared_ptr<Ops> o = weak.lock();
      if (!o) return "stopping";
      auto [code, reason] = o->Readiness();
      return code == 200 ? std::string() : reason;
    };
  }
  const std::shared_ptr<otlp::Receiver> otlpReceiver = newOTLPReceiver(opts, endpoint);
  auto [influx, ierr] = startInfluxDBListener(
      opts, endpoint, tokens, tls, lg, std::move(readiness),
      [&doors](const std::string& at) { doors.emplace_back("influxdb-listen-address", at); },
      otlpReceiver);
  if (ierr) return ierr;
  // influx is null without an error when no listen address is configured.
  if (ops && influx) ops->SetWriteAPI(influx);
  std::vector<metricsdb::Option> serverOptions{
      metricsdb::Metrics(endpoint), metricsdb::Credentials(tls->GRPC()),
      metricsdb::GRPCServerOptions(std::move(grpcOptions))};
  if (ops) serverOptions.push_back(metricsdb::Services({ops->Health().Desc()}));
  if (otlpReceiver) serverOptions.push_back(metricsdb::Services({otlpReceiver->Desc()}));
  if (ops && otlpReceiver) ops->SetOTLP(otlpReceiver);
  // The same limit that the InfluxDB door applies to a line and the OTLP receiver to a mapped
  // point.
  serverOptions.push_back(metricsdb::MaxKeysPerPoint(static_cast<size_t>(opts.MaxKeysPerLine)));
  auto [server, err] = metricsdb::NewServer(serverOptions);
  if (err) return err;
  if (ops) ops->SetServer(server);
  server->SetLogger(
      log::RateLimit(log::PrefixWith(lg, "[metricsdbserver]"), kClientLogLinesPerSecond));
  // tokens and tls are the objects both doors were built with, so one SIGHUP renews them for gRPC
  // and HTTP alike.
  cleanup::OnHangup(reloader(opts, tokens, tls, lg), nullptr);

  // The stopper lives as long as the process: when the listener cannot be made, it stops the
  // server that never served once the exit steps cancel the context. It stays to end a stop
  // that overruns its time.
  auto stopper = std::make_shared<stopperState>();
  // Everything is captured by value or shared pointer, since run may return while this thread
  // still waits. server and influx are structured bindings, which need the explicit form to be
  // captured in C++17.
  Go("stopper",
     [ctx, server = server, influx = influx, otlpReceiver, sink = endpoint, stopper, bound, lg] {
       {
         // The predicate is always false, so only the cancelled context ends this wait.
         std::unique_lock<std::mutex> lock(stopper->mu);
         (void)WaitFor(ctx, lock, stopper->cv, [] { return false; });
       }
       // The shutdown time counts from the cancellation.
       const SteadyTime deadline = bound->Start();
       // The gRPC server comes first, so stopInOrder stops it on this thread. Capturing by
       // reference is fine because stopInOrder joins the other doors before it returns.
       std::vector<std::function<void()>> doors{[&] { stopServer(server, bound->Timeout(), lg); }};
       // The InfluxDB endpoint stops beside the gRPC server, with the same half of the time for
       // the requests it is answering.
       if (influx) {
         // Shutdown gets a context made from Background, as ctx is already cancelled here and
         // would leave it no time at all.
         doors.push_back([&, half = bound->Timeout().Nanoseconds() / 2] {
           auto [c, cancel] = WithTimeout(Background(), Duration(half));
           (void)influx->Shutdown(c);
           cancel();
           logTo(lg).Printf("InfluxDB write API: %s", influx->handler().stats().String());
         });
       }
       // The sink's result is Close's, which the main thread asks for again.
       (void)stopInOrder(doors, *sink, *bound);
       // Logged after both doors have stopped, because the receiver counts requests from gRPC as
       // well as HTTP.
       if (otlpReceiver) {
         logTo(lg).Printf("OpenTelemetry metrics: %s", otlpReceiver->stats().String());
       }
       {
         // Set last, so that when run wakes the sink is closed and the totals are in the log.
         std::lock_guard<std::mutex> guard(stopper->mu);
         stopper->stopped = true;
         stopper->cv.notify_all();
       }
       // The process normally ends long before this.
       (void)RealClock().SleepUntil(Background(), AddDuration(deadline, 2 * kSecond));
       // Reached only when the process is still there 2 s after the deadline: with a timeout of 30
       // s, 32 s after the stop began. The extra time is for the main thread to finish its own
       // closing steps.
       logTo(lg).Printf("The stop did not end within the shutdown timeout (%s)",
                        bound->Timeout().String());
       Exit(1);
     });

  // A ws address is recorded as a URL with its path, so that a reader of the file can dial it as
  // it stands; a tcp address is recorded as host and port.
  auto [lis, lerr] = createListener(opts, lg, [&](const std::string& at) {
    doors.emplace_back(
        "address", opts.Address.Scheme() == "ws" ? "ws://" + at + opts.Address.EscapedPath() : at);
  });
  if (lerr) return lerr;
  if (ops) ops->SetListener(lis);
  // Connections wait in the listeners' backlogs from here on: a reader of the file may dial.
  if (!opts.ListenAddressFile.empty()) {
    // A failure here ends the start, since whoever waits for the file would never learn the
    // addresses.
    if (Error werr = writeListenAddressFile(opts.ListenAddressFile, doors)) {
      logTo(lg).Printf("Error writing the listen address file: %v", werr);
      (void)lis->Close();
      return werr;
    }
  }
  Error serveErr = server->Serve(lis);
  (void)lis->Close();
  // Waits for the stopper only after a clean return. When Serve fails, the context may not have
  // been cancelled, so stopped might never be set; runMain cancels it after run has returned the
  // error.
  if (!serveErr) {
    // Serve returns as soon as the listener closes; the stopper ends the calls still running,
    // then closes the sink behind them.
    std::unique_lock<std::mutex> lock(stopper->mu);
    stopper->cv.wait(lock, [&] { return stopper->stopped; });
  }
  return serveErr;
}

// Returns a null server and no error when no address is configured, which callers take as switched
// off.
Result<std::shared_ptr<influxlisten::Server>> startInfluxDBListener(
    const Options& opts, std::shared_ptr<metrics::Interface> endpoint,
    std::shared_ptr<grpcutil::TokenAuth> tokens, std::shared_ptr<grpcutil::ServerTLS> tls,
    std::shared_ptr<log::Interface> lg, std::function<std::string()> readiness,
    const ListeningFn& onListening, std::shared_ptr<otlp::Receiver> otlp) {
  if (opts.InfluxDBListenAddress.empty()) return {};
  logTo(lg).Printf(
      "InfluxDB write API:\n  influxdb-listen-address=%s\n  influxdb-listen-plaintext=%v\n  "
      "influxdb-listen-max-body=%s",
      opts.InfluxDBListenAddress, opts.InfluxDBListenPlaintext,
      flag::FormatByteSize(opts.InfluxDBListenMaxBody));
  auto [addr, aerr] = influxDBListenAddress(opts);
  if (aerr) return {nullptr, aerr};

  influxlisten::ListenOptions lo;
  {
    // Plain or over TLS (run by the loops too), every connection is on the I/O threads.
    auto [loops, lerr] = ioLoops(opts);
    if (lerr) return {nullptr, Errorf("unable to start the I/O threads: %w", lerr)};
    lo.loops = loops;
  }
  lo.maxHandlerThreads = static_cast<size_t>(opts.HTTPHandlerThreads);
  lo.handshakeTimeout = opts.HandshakeTimeout;
  lo.idleTimeout = opts.IdleTimeout;
  lo.minBodyRate = static_cast<size_t>(opts.MinBodyRate);
  // This one logger goes to the server, the handler and the listener below, so together they share
  // one allowance of lines per second.
  lo.log = log::RateLimit(log::PrefixWith(lg, "[influxdb-listen]"), kClientLogLinesPerSecond);
  if (!opts.InfluxDBListenPlaintext) {
    // HTTP/1.1 over TLS from the daemon's one holder, which SIGHUP reloads for every door.
    if (!tls) return {nullptr, errors::New("missing SSL certificate and key pair")};
    // A function rather than a fixed value, so that the server can ask again and get what the last
    // reload put in.
    lo.tls = [tls] { return tls->HTTP(); };
  }

  influxlisten::Config config;
  config.database = opts.InfluxDBDatabase;
  config.endpoint = std::move(endpoint);
  if (tokens) {
    // Fetches the current token set on each check, which is how reloaded tokens take effect
    // without a restart.
    config.authorize = [tokens](std::string_view t) { return tokens->Tokens()->Contains(t); };
  }
  config.maxBodyBytes = static_cast<size_t>(opts.InfluxDBListenMaxBody);
  config.maxKeysPerLine = static_cast<size_t>(opts.MaxKeysPerLine);
  config.addedTags = opts.Tags;
  config.log = lo.log;
  config.readiness = std::move(readiness);
  config.otlp = std::move(otlp);
  auto [lis, lerr] = listenutil::TCPListener(
      addr.Hostname(), addr.PortOr(kDefaultInfluxDBListenPort),
      {listenutil::MaxNumConnections(opts.MaxNumConnections),
       listenutil::MaxConnectionsPerIP(opts.MaxConnectionsPerIP),
       listenutil::ProxyProtocol(opts.ProxyProtocol),
       listenutil::HandshakeTimeout(opts.HandshakeTimeout), listenutil::Log(lo.log),
       listenutil::AnyPortForZero(), listenutil::OnListening(onListening)});
  if (lerr) {
    logTo(lg).Printf("Error starting listener: %v", lerr);
    return {nullptr, lerr};
  }
  auto [server, serr] = influxlisten::Server::Serve(
      std::move(lis), std::make_shared<influxlisten::Handler>(std::move(config)), lo);
  if (serr) return {nullptr, serr};
  return {std::shared_ptr<influxlisten::Server>(std::move(server)), {}};
}

// Null when OTLP is off. Otherwise one receiver serves both the gRPC service and the HTTP door, so
// its counts and its limit on bytes in flight cover both.
std::shared_ptr<otlp::Receiver> newOTLPReceiver(const Options& opts,
                                                std::shared_ptr<metrics::Interface> endpoint) {
  if (!opts.OTLP) return nullptr;
  otlp::Config config;
  config.endpoint = std::move(endpoint);
  // Empty entries are dropped, so an option left empty lists no attributes. "room, service.name"
  // gives the two keys room and service.name.
  for (std::string_view key : ascii::SplitList(opts.OTLPTagAttributes)) {
    if (!key.empty()) config.mapping.tagAttributes.emplace_back(key);
  }
  config.mapping.maxKeys = static_cast<size_t>(opts.MaxKeysPerLine);
  config.mapping.addedTags = opts.Tags;
  config.maxBytesInFlight = static_cast<size_t>(opts.OTLPMaxInFlight);
  return std::make_shared<otlp::Receiver>(std::move(config));
}

// Connects the first address of opts only; connectToReplicas calls it with options cut down to one
// address.
Result<std::shared_ptr<delivery::Endpoint>> connectToEndpoint(const Options& opts,
                                                              std::shared_ptr<log::Interface> lg) {
  auto [writer, err] = connectToInfluxDB(opts, lg);
  if (err) return {nullptr, err};
  logTo(lg).Printf("Global tags settings:\n  tags=%s", opts.Tags.String());
  logTo(lg).Printf(
      "Metric data buffered with settings:\n  flush-interval=%s\n  flush-timeout=%s\n  "
      "max-buffer-size=%d\n  max-batch-bytes=%s\n  buffer-memory=%s",
      opts.FlushInterval.String(), opts.FlushTimeout.String(), opts.MaxBufferSize,
      flag::FormatByteSize(opts.MaxBatchBytes), flag::FormatByteSize(opts.BufferMemory));
  delivery::Config config;
  config.maxBatchPoints = opts.MaxBufferSize;
  config.maxBatchBytes = opts.MaxBatchBytes;
  config.bufferMemory = opts.BufferMemory;
  // Any value other than "discard" means refuse.
  config.queueFull =
      opts.QueueFull == "discard" ? delivery::QueueFull::kDiscard : delivery::QueueFull::kRefuse;
  config.flushInterval = opts.FlushInterval;
  config.flushTimeout = opts.FlushTimeout;
  config.tags = opts.Tags;
  config.log = log::PrefixWith(lg, "[buffer]");
  if (!opts.SpoolDir.empty()) {
    logTo(lg).Printf("Spool settings:\n  spool-dir=%s\n  spool-max-size=%s", opts.SpoolDir,
                     flag::FormatByteSize(opts.SpoolMaxSize));
    config.spoolDir = opts.SpoolDir;
    config.spoolMaxSize = opts.SpoolMaxSize;
  }
  auto [endpoint, derr] = delivery::Endpoint::New(writer, std::move(config));
  // The endpoint was not made, so the writer is closed here.
  if (derr) {
    (void)writer->Close();
    return {nullptr, derr};
  }
  return {endpoint, {}};
}

// Gives each server its own folder: /spool with db1 and no port becomes /spool/db1_8086, the same
// as with port 8086 written out, so adding the default port to the flag keeps the folder.
std::string spoolFolder(const std::string& dir, const address::Address& server) {
  return dir + "/" + server.Hostname() + "_" +
         std::to_string(server.HasPort() ? server.Port() : 8086);
}

Result<std::shared_ptr<delivery::Replicas>> connectToReplicas(const Options& opts,
                                                              std::shared_ptr<log::Interface> lg) {
  std::vector<delivery::Replicas::Destination> destinations;
  // Only with several addresses are there folders below the spool directory, so only then must the
  // parent exist first. mkdir makes one level, and a directory that is already there is no error.
  if (!opts.SpoolDir.empty() && opts.InfluxDBAddresses.size() > 1 &&
      ::mkdir(opts.SpoolDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return {nullptr, Errorf("spool: mkdir %s: %s", opts.SpoolDir, std::strerror(errno))};
  }
  for (const address::Address& server : opts.InfluxDBAddresses) {
    Options one = opts;
    one.InfluxDBAddresses = {server};
    if (!opts.SpoolDir.empty() && opts.InfluxDBAddresses.size() > 1) {
      one.SpoolDir = spoolFolder(opts.SpoolDir, server);
    }
    auto [endpoint, err] = connectToEndpoint(one, lg);
    if (err) {
      // Closes the endpoints made for earlier addresses, as nobody else holds them yet.
      for (const auto& d : destinations) (void)d.endpoint->Close();
      return {nullptr, err};
    }
    if (opts.InfluxDBAddresses.size() > 1) {
      endpoint->SetLogger(log::PrefixWith(lg, "[buffer %s]", server.String()));
    }
    destinations.push_back({server.String(), endpoint});
  }
  return {std::make_shared<delivery::Replicas>(std::move(destinations)), {}};
}

// Uses only the first address, and at(0) throws on an empty list. The log line names the user but
// leaves the password out.
Result<std::shared_ptr<influxdb::Client>> connectToInfluxDB(const Options& opts,
                                                            std::shared_ptr<log::Interface> lg) {
  const address::Address& server = opts.InfluxDBAddresses.at(0);
  const bool https = server.Scheme() == "https";
  std::string tlsLines;
  if (https) {
    tlsLines = Sprintf("\ninfluxdb-ca-file=%s\ninfluxdb-client-cert-file=%s", opts.InfluxDBCAFile,
                       opts.InfluxDBClientCertFile);
  }
  logTo(lg).Printf(
      "Connecting to InfluxDB via %s://%s/\ninfluxdb-timeout=%s\ninfluxdb-username=%s%s",
      https ? "https" : "http", server.HostnameAndPort(), opts.InfluxDBTimeout.String(),
      opts.InfluxDBUsername, tlsLines);
  if (https && !opts.InfluxDBTLS) return {nullptr, errors::New("https needs a TLS configuration")};
  influxdb::Options options = {
      influxdb::Host(server.Hostname()),
      influxdb::Username(opts.InfluxDBUsername),
      influxdb::Password(opts.InfluxDBPassword),
      influxdb::Timeout(opts.InfluxDBTimeout),
  };
  // Without a port in the address the client's own default applies.
  if (server.HasPort()) options.push_back(influxdb::Port(server.Port()));
  if (opts.InfluxDBGzip) options.push_back(influxdb::Gzip(true));
  if (https) options.push_back(influxdb::HTTPS(opts.InfluxDBTLS));
  return influxdb::New(opts.InfluxDBDatabase, options);
}

// Any scheme but ws and tcp is an error. Failures are logged here and returned too, so run only
// has to pass them on.
Result<std::shared_ptr<net::Listener>> createListener(const Options& opts,
                                                      std::shared_ptr<log::Interface> lg,
                                                      const ListeningFn& onListening) {
  Result<std::shared_ptr<net::Listener>> r;
  const std::string scheme = opts.Address.Scheme();
  if (scheme == "ws") {
    r = createWebsocketListener(opts.Address, opts, lg, onListening);
  } else if (scheme == "tcp") {
    r = createTCPListener(opts.Address, opts, lg, onListening);
  } else {
    r.err = errors::New("unsupported URI scheme: " + scheme);
  }
  if (r.err) logTo(lg).Printf("Error starting listener: %v", r.err);
  return r;
}

Result<std::shared_ptr<net::Listener>> createTCPListener(const address::Address& addr,
                                                         const Options& opts,
                                                         std::shared_ptr<log::Interface> lg,
                                                         const ListeningFn& onListening) {
  return listenutil::TCPListener(addr.Hostname(), addr.PortOr(kDefaultTCPPort),
                                 listenerOptions(opts, std::move(lg), onListening));
}

Result<std::shared_ptr<net::Listener>> createWebsocketListener(const address::Address& addr,
                                                               const Options& opts,
                                                               std::shared_ptr<log::Interface> lg,
                                                               const ListeningFn& onListening) {
  auto [l, err] = listenutil::WebsocketListenAndServe(
      addr.URIWithPort(kDefaultTCPPort), listenerOptions(opts, std::move(lg), onListening));
  if (err) return {nullptr, err};
  // Wrapped so that run can serve it through net::Listener just like a TCP one.
  return {std::make_shared<listenutil::WSListener>(l), {}};
}

Error writeListenAddressFile(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& doors) {
  std::string text;
  for (const auto& [flagName, at] : doors) text += flagName + " " + at + "\n";
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "we");
  if (f == nullptr) return Errorf("open %s: %s", tmp, std::strerror(errno));
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Kept now because fclose below may change errno.
  const int werrno = errno;
  // fclose comes first in the condition so that the file is closed even after a short write. It
  // also flushes, so a full disk may show up only here.
  if (std::fclose(f) != 0 || !wrote) {
    const int e = wrote ? errno : werrno;
    (void)std::remove(tmp.c_str());
    return Errorf("write %s: %s", tmp, std::strerror(e));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before remove, which may set errno itself.
    const int e = errno;
    (void)std::remove(tmp.c_str());
    return Errorf("rename %s: %s", tmp, std::strerror(e));
  }
  return {};
}

}  // namespace quelt::daemon
