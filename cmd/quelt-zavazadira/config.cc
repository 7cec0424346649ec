#include "cmd/quelt-zavazadira/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "flag/flag.h"
#include "log/escape.h"
#include "logger/logd/logdflag/logdflag.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/strconv.h"
#include "sslflag/path.h"
#include "sslflag/sslflag.h"
#include "version/version.h"

namespace quelt::daemon {
namespace {

// Shared by the flag's registration and by the call to hideFlagValue, so a renamed flag is still
// hidden.
constexpr char kPasswordFlag[] = "influxdb-password";

constexpr char kCAFileFlag[] = "influxdb-ca-file";
constexpr char kClientCertFileFlag[] = "influxdb-client-cert-file";
constexpr char kClientKeyFileFlag[] = "influxdb-client-key-file";

// The value of the variable, or def when it is unset.
std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v == nullptr ? def : std::string(v);
}

constexpr char kAddressUsage[] =
    "The value of the flag -address should either take the form \"hostname[:port]\" or be a "
    "web-socket URI \"ws://host/path\".";

// A text flag whose value never appears in the usage text.
class secretFlag final : public flag::Flag {
 public:
  // Keeps target without owning it: the string must outlive the flag, since Parse writes through
  // the pointer.
  secretFlag(std::string name, std::string* target, std::string description)
      : name_(std::move(name)), target_(target), description_(std::move(description)) {}

  std::string Description() const override { return description_; }
  std::string Name() const override { return name_; }
  // Takes a copy, which parseArgs depends on: the argument's own bytes are overwritten with 'x'
  // right after parsing, and a view of them would change too. Any text is accepted, an empty one
  // included, and a repeated flag replaces the earlier value.
  Error Parse(std::string_view text) override {
    target_->assign(text);
    return {};
  }
  std::string Usage() const override { return ""; }

 private:
  const std::string name_;
  std::string* const target_;
  const std::string description_;
};

// A path flag whose default is the value of an environment variable (taken when the flag is
// made), which the usage text names instead of its value.
class envPathFlag final : public flag::Flag {
 public:
  envPathFlag(std::string name, std::string* target, std::string var, std::string description)
      : name_(std::move(name)),
        target_(target),
        var_(std::move(var)),
        description_(std::move(description)) {
    *target_ = envOr(var_.c_str(), *target_);
  }

  std::string Description() const override {
    return Sprintf("%s (default: $%s)", description_, var_);
  }
  std::string Name() const override { return name_; }
  Error Parse(std::string_view text) override {
    target_->assign(text);
    return {};
  }
  std::string Usage() const override { return ""; }

 private:
  const std::string name_;
  std::string* const target_;
  const std::string var_;
  const std::string description_;
};

}  // namespace

Options defaultOptions() {
  Options o;
  o.Address = address::NewTCP("localhost", 12355).value;
  o.FlushInterval = 5 * kSecond;
  o.FlushTimeout = 10 * kMinute;
  o.MaxBufferSize = 2048;
  o.MaxBatchBytes = 8 << 20;
  o.BufferMemory = 64 << 20;
  o.QueueFull = "refuse";
  o.MaxNumConnections = 1024;
  o.MetricsMaxConnections = 64;
  o.InfluxDBAddresses = {address::NewTCP("localhost", 8086).value};
  o.InfluxDBTimeout = 60 * kSecond;
  o.InfluxDBDatabase = "metrics";
  o.MaxCalls = 1000;
  o.MaxStreamsPerConnection = 100;
  o.MaxConnectionMemory = 16 << 20;
  o.MaxMessageSize = 4 << 20;
  o.MaxKeysPerLine = 65536;
  o.LogMaxClientText = log::kDefaultMaxEscapedBytes;
  o.HandshakeTimeout = 3 * kSecond;
  o.IdleTimeout = 5 * kMinute;
  o.CallIdleTimeout = 2 * kMinute;
  o.KeepaliveTime = 2 * kMinute;
  o.KeepaliveTimeout = 20 * kSecond;
  o.ShutdownTimeout = 8 * kSecond;
  // The InfluxDB-compatible endpoint.
  o.InfluxDBListenMaxBody = int64_t{25} << 20;
  o.MinBodyRate = 64 << 10;
  o.OTLPMaxInFlight = int64_t{128} << 20;
  o.SpoolMaxSize = int64_t{1} << 30;
  return o;
}

// Works on the raw argument text, independently of the flag package, so it has to recognise the
// same spellings by itself. A name without a value at the end of the arguments is left as it is.
void hideFlagValue(int argc, char** argv, std::string_view name) {
  // Overwrites up to the terminating NUL and keeps the length, so neighbouring arguments are
  // untouched; the length of the value does remain visible.
  auto blank = [](char* s) { std::memset(s, 'x', std::strlen(s)); };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return;
    // Skips plain words and a lone "-", and guarantees that arg[1] exists for the next line.
    if (arg.size() < 2 || arg[0] != '-') continue;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    // Only a prefix match so far; what follows the name decides. For "-influxdb-passwords=keep"
    // the rest is "s=keep", neither empty nor starting with '=', so that argument is left alone.
    if (arg.substr(0, name.size()) != name) continue;
    arg.remove_prefix(name.size());
    if (arg.empty()) {
      // The increment also steps over the value, so a value that looks like a flag, or is "--", is
      // blanked and not interpreted.
      if (i + 1 < argc) blank(argv[++i]);
    } else if (arg[0] == '=') {
      // Turns the view's remainder back into a writable position. For "-influxdb-password=secret"
      // the lengths are 25 and 7 ("=secret"), so the '=' sits at 18 and blanking starts at 19. An
      // empty value blanks nothing.
      blank(argv[i] + (std::strlen(argv[i]) - arg.size()) + 1);
    }
  }
}

Error parseArgs(Options& opts) {
  flag::SetGlobalHeader(
      Sprintf("%s is the quelt metrics server.\n\nUsage: %s [options]", kAppName, kAppName));
  flag::SetName("Options");

  // The flags keep pointing at the tags text after this function returns.
  static std::string* const tagsText = new std::string;
  sslflag::Flag certs = sslflag::NewFlag();
  flag::Add({
      flag::ListenAddress("address", &opts.Address, opts.Address, "The address to bind to",
                          kAddressUsage),
      flag::Duration("flush-interval", &opts.FlushInterval, opts.FlushInterval,
                     "The time between flushes", ""),
      flag::Duration("flush-timeout", &opts.FlushTimeout, opts.FlushTimeout,
                     "The timeout after which a flush will be abandoned", ""),
      flag::String("influxdb-database", &opts.InfluxDBDatabase, opts.InfluxDBDatabase,
                   "The InfluxDB database to use", ""),
      flag::AddressList("influxdb-address", &opts.InfluxDBAddresses, opts.InfluxDBAddresses,
                        "The InfluxDB server address: \"hostname[:port]\" for plain HTTP, or "
                        "\"https://hostname[:port]\"",
                        "", address::NewHTTP),
      std::make_shared<envPathFlag>(
          kCAFileFlag, &opts.InfluxDBCAFile, "QUELT_INFLUXDB_CA_FILE",
          "The file of the authorities (PEM) an https InfluxDB server's certificate must be "
          "issued by, read again on SIGHUP; none: the system's trust store"),
      std::make_shared<envPathFlag>(
          kClientCertFileFlag, &opts.InfluxDBClientCertFile, "QUELT_INFLUXDB_CLIENT_CERT_FILE",
          "The file of the client certificate (PEM) presented to an https InfluxDB server, read "
          "again on SIGHUP; none: no client certificate"),
      std::make_shared<envPathFlag>(
          kClientKeyFileFlag, &opts.InfluxDBClientKeyFile, "QUELT_INFLUXDB_CLIENT_KEY_FILE",
          "The file of the client certificate's private key (PEM), read again on SIGHUP"),
      std::make_shared<secretFlag>(kPasswordFlag, &opts.InfluxDBPassword,
                                   "The password to use when connecting to the InfluxDB server"),
      flag::Duration("influxdb-timeout", &opts.InfluxDBTimeout, opts.InfluxDBTimeout,
                     "The timeout for connection attempts to the InfluxDB server", ""),
      flag::String("influxdb-username", &opts.InfluxDBUsername, opts.InfluxDBUsername,
                   "The username to use when connecting to the InfluxDB server", ""),
      flag::Int("max-buffer-size", &opts.MaxBufferSize, opts.MaxBufferSize,
                "The maximum metrics buffer size", ""),
      flag::ByteSize("max-batch-bytes", &opts.MaxBatchBytes, opts.MaxBatchBytes,
                     "The most bytes of line protocol in one batch", ""),
      flag::ByteSize("buffer-memory", &opts.BufferMemory, opts.BufferMemory,
                     "The most bytes of batches held for InfluxDB, waiting or being written", ""),
      flag::String("queue-full", &opts.QueueFull, opts.QueueFull,
                   "What a full memory queue does: refuse (calls fail \"queue full\", to be "
                   "retried) or discard (calls succeed, whole batches are dropped)",
                   ""),
      flag::Bool("influxdb-gzip", &opts.InfluxDBGzip, opts.InfluxDBGzip,
                 "Send the InfluxDB server gzipped request bodies", ""),
      flag::String("spool-dir", &opts.SpoolDir, opts.SpoolDir,
                   "The folder of the write-ahead spool; empty for none (batches wait in memory)",
                   ""),
      flag::ByteSize("spool-max-size", &opts.SpoolMaxSize, opts.SpoolMaxSize,
                     "The most bytes the spool's files may take on disk", ""),
      flag::Int("max-num-connections", &opts.MaxNumConnections, opts.MaxNumConnections,
                "The maximum number of connections", ""),
      flag::Int("max-connections-per-ip", &opts.MaxConnectionsPerIP, opts.MaxConnectionsPerIP,
                "The maximum number of connections from one client address on each listener; 0: "
                "no cap",
                ""),
      flag::Bool("proxy-protocol", &opts.ProxyProtocol, opts.ProxyProtocol,
                 "Every connection on every listener starts with a PROXY protocol v2 header (a "
                 "balancer's send-proxy-v2) naming the client, for the per-address cap and the log",
                 ""),
      flag::Int("io-threads", &opts.IOThreads, opts.IOThreads,
                "The number of I/O threads driving the gRPC connections accepted on TCP and the "
                "plain HTTP connections of the write API and the metrics address (0: one "
                "per CPU the process may use, at most 64)",
                ""),
      flag::Int("http-handler-threads", &opts.HTTPHandlerThreads, opts.HTTPHandlerThreads,
                "The most threads answering HTTP requests at once on each of the write API and "
                "the metrics address (1 to 4096); further requests wait for one",
                ""),
      flag::Int("max-calls", &opts.MaxCalls, opts.MaxCalls,
                "The maximum number of calls served at once", ""),
      flag::Int("max-streams-per-connection", &opts.MaxStreamsPerConnection,
                opts.MaxStreamsPerConnection,
                "The maximum number of calls served at once on one connection", ""),
      flag::ByteSize("max-connection-memory", &opts.MaxConnectionMemory, opts.MaxConnectionMemory,
                     "The most bytes one connection may hold, received and decompressed", ""),
      flag::ByteSize("max-message-size", &opts.MaxMessageSize, opts.MaxMessageSize,
                     "The largest message accepted, after decompression", ""),
      flag::Duration("handshake-timeout", &opts.HandshakeTimeout, opts.HandshakeTimeout,
                     "The time a client has to finish its TLS handshake or WebSocket upgrade", ""),
      flag::Duration("idle-timeout", &opts.IdleTimeout, opts.IdleTimeout,
                     "The time after which a connection without calls is closed", ""),
      flag::Duration("call-idle-timeout", &opts.CallIdleTimeout, opts.CallIdleTimeout,
                     "The time after which a call that receives nothing is ended", ""),
      flag::Duration("keepalive-time", &opts.KeepaliveTime, opts.KeepaliveTime,
                     "The quiet time on a connection after which the server pings the client", ""),
      flag::Duration("keepalive-timeout", &opts.KeepaliveTimeout, opts.KeepaliveTimeout,
                     "The time a ping has to be answered before the connection is closed", ""),
      flag::Duration("shutdown-timeout", &opts.ShutdownTimeout, opts.ShutdownTimeout,
                     "The time a stop may take, the final write to InfluxDB included", ""),
      flag::ByteSize("log-max-client-text", &opts.LogMaxClientText, opts.LogMaxClientText,
                     "The most bytes of a client's text in one log line (then cut)", ""),
      flag::String("ssl-client-ca-file", &opts.SSLClientCAFile, opts.SSLClientCAFile,
                   "The authorities client certificates must be signed by (PEM); none: no "
                   "client certificate is asked for",
                   ""),
      flag::String("auth-token-file", &opts.AuthTokenFile, opts.AuthTokenFile,
                   "The file of bearer tokens clients must present, one a line; none: no token "
                   "is asked for",
                   ""),
      flag::String("metrics-address", &opts.MetricsAddress, opts.MetricsAddress,
                   "Where to serve /metrics, /healthz and /readyz over plain HTTP, "
                   "\"host:port\"; none: not served",
                   ""),
      flag::Int("metrics-max-connections", &opts.MetricsMaxConnections, opts.MetricsMaxConnections,
                "The maximum number of connections to the metrics address", ""),
      // The InfluxDB-compatible endpoint.
      flag::String(
          "influxdb-listen-address", &opts.InfluxDBListenAddress, opts.InfluxDBListenAddress,
          "Where to serve InfluxDB's HTTP write API, \"hostname[:port]\"; none: not served", ""),
      flag::Bool("influxdb-listen-plaintext", &opts.InfluxDBListenPlaintext,
                 opts.InfluxDBListenPlaintext,
                 "Serve InfluxDB's write API over plain HTTP (a loopback address only)", ""),
      flag::ByteSize("influxdb-listen-max-body", &opts.InfluxDBListenMaxBody,
                     opts.InfluxDBListenMaxBody,
                     "The largest body of an InfluxDB write, after decompression", ""),
      flag::Int("max-keys-per-line", &opts.MaxKeysPerLine, opts.MaxKeysPerLine,
                "The most tags and fields of one line of an InfluxDB write", ""),
      flag::ByteSize("min-body-rate", &opts.MinBodyRate, opts.MinBodyRate,
                     "The bytes a second an InfluxDB write's body must average from its 5th "
                     "second (slower: 408); 0: no bound but the read time-out",
                     ""),
      flag::Bool("otlp", &opts.OTLP, opts.OTLP,
                 "Serve OpenTelemetry metrics (OTLP): MetricsService/Export on -address, and POST "
                 "/v1/metrics on -influxdb-listen-address",
                 ""),
      flag::String("otlp-tag-attributes", &opts.OTLPTagAttributes, opts.OTLPTagAttributes,
                   "The OpenTelemetry attributes that become tags, \"key1,key2,...\"; none: all",
                   ""),
      flag::ByteSize("otlp-max-in-flight", &opts.OTLPMaxInFlight, opts.OTLPMaxInFlight,
                     "The bytes OpenTelemetry requests being decoded may hold at once (beyond: "
                     "UNAVAILABLE, 503)",
                     ""),
      flag::String("listen-address-file", &opts.ListenAddressFile, opts.ListenAddressFile,
                   "A file to write the addresses listened on to, once all of them are: "
                   "\"<flag> <address>\" a line, the port bound for a port 0; none: not written",
                   ""),
      flag::String("tags", tagsText, "", "The global tags, in the form \"key1:val1,key2:val2,...\"",
                   ""),
      std::make_shared<sslflag::Flag>(certs),
      version::NewFlag(kAppName),
  });

  logdflag::LogSet logging = logdflag::LogSet::NewLogSet();
  flag::AddSet(std::make_shared<logdflag::LogSet>(logging));
  sslflag::Set keyPair = sslflag::NewSet();
  flag::AddSet(std::make_shared<sslflag::Set>(keyPair));

  flag::Parse();
  hideFlagValue(RawArgc(), RawArgv(), kPasswordFlag);

  auto [cert, certErr] = certs.Certificate();
  if (certErr) return certErr;
  sslflag::CertAndKey pair = keyPair.RequireCertAndKey();
  if (pair.err) return pair.err;
  opts.SSLKeyCert = std::move(pair.cert);
  opts.SSLKey = std::move(pair.key);
  opts.SSLKeyCertFile = keyPair.CertificateFile();
  opts.SSLKeyFile = keyPair.KeyFile();

  auto [tags, tagsErr] = parseTags(*tagsText);
  if (tagsErr) return tagsErr;
  opts.Tags = std::move(tags);

  for (auto [name, path] : {std::pair{kCAFileFlag, &opts.InfluxDBCAFile},
                            {kClientCertFileFlag, &opts.InfluxDBClientCertFile},
                            {kClientKeyFileFlag, &opts.InfluxDBClientKeyFile}}) {
    if (path->empty()) continue;
    auto [expanded, err] = sslflag::expandPath(*path);
    if (err) return Errorf("-%s: %w", name, err);
    *path = std::move(expanded);
  }

  if (Error err = validate(opts)) return err;
  if (anyHTTPS(opts)) {
    auto [tls, err] = readInfluxDBTLS(opts);
    if (err) return err;
    auto [holder, herr] = influxdb::TLSHolder::New(tls);
    sslflag::Wipe(tls.key);
    if (herr) return herr;
    opts.InfluxDBTLS = std::move(holder);
  }
  log::SetMaxEscapedBytes(static_cast<size_t>(opts.LogMaxClientText));
  return logging.SetLogger(Background(), kAppName, cert);
}

Options setOptions() {
  Options opts = defaultOptions();
  if (Error err = parseArgs(opts)) {
    // Written straight to stderr because installing the logger is the last step of parseArgs, so
    // on an error no logger can be counted on.
    std::fprintf(stderr, "%s: %s\n", kAppName, err.Message().c_str());
    Exit(1);
  }
  return opts;
}

// Walks the text once, piece by piece between commas. Any error returns empty tags, even when
// earlier pieces were well formed.
Result<metrics::Tags> parseTags(std::string_view text) {
  text = strconv::TrimSpace(text);
  // Only wholly blank text counts as "no tags". An empty piece inside a list, as in "a:1,", has no
  // colon and is an error.
  if (text.empty()) return {};
  metrics::Tags tags;
  int n = 0;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    // Without a further comma the piece runs to the end of the text. For "a:1, b : 2" the comma is
    // at 3, giving "a:1", and the next piece starts at 4 as " b : 2".
    const std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Counts from 1, for the error message.
    ++n;
    // The first colon splits, so a value may hold colons itself: "a:1:2" gives key "a" and value
    // "1:2".
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      // The piece is quoted untrimmed, just as the user typed it.
      return {{}, Errorf("unable to parse tag %d (%s) into key:value pair", n, piece)};
    }
    tags.Set(std::string(strconv::TrimSpace(piece.substr(0, colon))),
             std::string(strconv::TrimSpace(piece.substr(colon + 1))));
    // Tested after the piece is stored, so that the last piece is handled and a trailing comma
    // yields one more, empty piece.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Keys are judged once the whole list is split, so a missing colon anywhere is reported ahead of
  // an invalid key: "my key:1,b" complains about tag 2.
  if (auto [ok, err] = tags.IsValid(); !ok) return {{}, Errorf("invalid tags: %w", err)};
  return {std::move(tags), {}};
}

Error validate(const Options& opts) {
  if (opts.MaxBufferSize < 1) {
    return Errorf("invalid maximum buffer size (%d)", opts.MaxBufferSize);
  }
  // One batch is one request body: InfluxDB refuses bodies over 25MB by default.
  if (opts.MaxBatchBytes < 1 || opts.MaxBatchBytes > int64_t{1} << 30) {
    return Errorf("invalid maximum batch bytes (%s)", flag::FormatByteSize(opts.MaxBatchBytes));
  }
  if (opts.QueueFull != "refuse" && opts.QueueFull != "discard") {
    return Errorf("invalid queue-full %q: it must be refuse or discard", opts.QueueFull);
  }
  if (opts.BufferMemory < opts.MaxBatchBytes) {
    return Errorf("the buffer memory (%s) must be at least the maximum batch bytes (%s)",
                  flag::FormatByteSize(opts.BufferMemory),
                  flag::FormatByteSize(opts.MaxBatchBytes));
  }
  if (!opts.SpoolDir.empty() && opts.SpoolMaxSize < 2 * opts.MaxBatchBytes) {
    return Errorf("the spool size (%s) must be at least twice the maximum batch bytes (%s)",
                  flag::FormatByteSize(opts.SpoolMaxSize),
                  flag::FormatByteSize(opts.MaxBatchBytes));
  }
  if (opts.MaxNumConnections < 1 || opts.MaxNumConnections > std::numeric_limits<int32_t>::max()) {
    return Errorf("invalid maximum number of connections (%d)", opts.MaxNumConnections);
  }
  if (opts.MaxConnectionsPerIP < 0 ||
      opts.MaxConnectionsPerIP > std::numeric_limits<int32_t>::max()) {
    return Errorf("invalid maximum number of connections per address (%d)",
                  opts.MaxConnectionsPerIP);
  }
  if (opts.MetricsMaxConnections < 1 ||
      opts.MetricsMaxConnections > std::numeric_limits<int32_t>::max()) {
    return Errorf("invalid maximum number of connections to the metrics address (%d)",
                  opts.MetricsMaxConnections);
  }
  if (opts.FlushInterval <= Duration()) {
    return Errorf("the flush interval (%s) must be positive", opts.FlushInterval.String());
  }
  if (opts.FlushTimeout <= Duration()) {
    return Errorf("the flush timeout (%s) must be positive", opts.FlushTimeout.String());
  }
  if (opts.InfluxDBAddresses.empty()) {
    return errors::New("-influxdb-address: at least one server must be given");
  }
  // The server, whatever the scheme it is reached by.
  auto server = [](const address::Address& a) {
    return address::NewTCP(a.Hostname(), a.PortOr(8086)).value.URI();
  };
  for (size_t i = 0; i < opts.InfluxDBAddresses.size(); ++i) {
    const address::Address& a = opts.InfluxDBAddresses[i];
    if (!a || !(a.IsTCP() || a.Scheme() == "http" || a.Scheme() == "https")) {
      return Errorf(
          "the InfluxDB address (%s) must be in the form \"hostname[:port]\" or "
          "\"https://hostname[:port]\"",
          a.String());
    }
    for (size_t j = 0; j < i; ++j) {
      // The same server twice would get every point twice, through two queues.
      if (server(opts.InfluxDBAddresses[j]) == server(a)) {
        return Errorf("-influxdb-address: %s is given twice", a.String());
      }
    }
  }
  if (opts.InfluxDBClientCertFile.empty() != opts.InfluxDBClientKeyFile.empty()) {
    return Errorf("-%s and -%s go together: give both or neither", kClientCertFileFlag,
                  kClientKeyFileFlag);
  }
  if (!anyHTTPS(opts)) {
    for (const auto& [name, path] : {std::pair{kCAFileFlag, &opts.InfluxDBCAFile},
                                     {kClientCertFileFlag, &opts.InfluxDBClientCertFile}}) {
      if (!path->empty()) {
        return Errorf("-%s is given, but no -influxdb-address is https://", name);
      }
    }
  }
  if (opts.InfluxDBTimeout <= Duration()) {
    return Errorf("the InfluxDB timeout (%s) must be positive", opts.InfluxDBTimeout.String());
  }
  if (opts.InfluxDBDatabase.empty()) {
    return errors::New("the InfluxDB database name must not be empty");
  }
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  if (opts.HTTPHandlerThreads < 1 || opts.HTTPHandlerThreads > 4096) {
    return Errorf("invalid number of HTTP handler threads (%d): 1 to 4096",
                  opts.HTTPHandlerThreads);
  }
  if (opts.IOThreads < 0 || opts.IOThreads > 64) {
    return Errorf("invalid number of I/O threads (%d): 0 to 64", opts.IOThreads);
  }
  if (opts.MaxCalls < 1 || opts.MaxCalls > kInt32Max) {
    return Errorf("invalid maximum number of calls (%d)", opts.MaxCalls);
  }
  if (opts.MaxKeysPerLine < 1 || opts.MaxKeysPerLine > kInt32Max) {
    return Errorf("invalid maximum number of keys per line (%d)", opts.MaxKeysPerLine);
  }
  if (opts.MaxStreamsPerConnection < 1 || opts.MaxStreamsPerConnection > kInt32Max) {
    return Errorf("invalid maximum number of streams per connection (%d)",
                  opts.MaxStreamsPerConnection);
  }
  // The 5-byte prefix of a gRPC message holds its length in 32 bits.
  if (opts.LogMaxClientText < 64 || opts.LogMaxClientText > int64_t{1} << 20) {
    return Errorf("invalid log-max-client-text (%s): it must be 64 to 1MiB",
                  flag::FormatByteSize(opts.LogMaxClientText));
  }
  if (opts.MaxMessageSize < 1 || opts.MaxMessageSize > std::numeric_limits<uint32_t>::max()) {
    return Errorf("invalid maximum message size (%s)", flag::FormatByteSize(opts.MaxMessageSize));
  }
  // A connection must be able to hold one message of the largest size as received and as
  // decompressed, and one stream's receive window.
  if (opts.MaxConnectionMemory < 2 * opts.MaxMessageSize + kStreamWindow) {
    return Errorf(
        "the maximum connection memory (%s) must be at least twice the maximum message size (%s) "
        "plus %s",
        flag::FormatByteSize(opts.MaxConnectionMemory), flag::FormatByteSize(opts.MaxMessageSize),
        flag::FormatByteSize(kStreamWindow));
  }
  const std::pair<const char*, Duration> timeouts[] = {
      {"handshake timeout", opts.HandshakeTimeout}, {"idle timeout", opts.IdleTimeout},
      {"call idle timeout", opts.CallIdleTimeout},  {"keepalive time", opts.KeepaliveTime},
      {"keepalive timeout", opts.KeepaliveTimeout}, {"shutdown timeout", opts.ShutdownTimeout},
  };
  for (const auto& [what, d] : timeouts) {
    if (d <= Duration()) return Errorf("the %s (%s) must be positive", what, d.String());
  }
  if (!opts.MetricsAddress.empty()) {
    const size_t colon = opts.MetricsAddress.rfind(':');
    const std::string_view port =
        colon == std::string::npos ? "" : std::string_view(opts.MetricsAddress).substr(colon + 1);
    auto [n, err] = strconv::ParseInt(port, 32);
    if (colon == std::string::npos || colon == 0 || err || n < 0 || n > 65535) {
      return Errorf("the metrics address (%s) must be in the form \"host:port\"",
                    opts.MetricsAddress);
    }
  }
  if (Error err = validateInfluxDBListen(opts)) return err;
  return {};
}

bool anyHTTPS(const Options& opts) {
  return std::any_of(opts.InfluxDBAddresses.begin(), opts.InfluxDBAddresses.end(),
                     [](const address::Address& a) { return a.Scheme() == "https"; });
}

Result<influxdb::TLSConfig> readInfluxDBTLS(const Options& opts) {
  influxdb::TLSConfig tls;
  auto certificates = [](const char* flagName, const std::string& path,
                         std::string& source) -> Result<std::string> {
    source = Sprintf("-%s %s", flagName, path);
    auto [pem, err] = sslflag::ParseSSLCert(path, "");
    if (err) return {{}, Errorf("%s: %w", source, err)};
    return {std::move(pem), {}};
  };
  if (!opts.InfluxDBCAFile.empty()) {
    auto [pem, err] = certificates(kCAFileFlag, opts.InfluxDBCAFile, tls.caSource);
    if (err) return {{}, err};
    tls.ca = std::move(pem);
  }
  if (!opts.InfluxDBClientCertFile.empty()) {
    auto [pem, err] =
        certificates(kClientCertFileFlag, opts.InfluxDBClientCertFile, tls.certSource);
    if (err) return {{}, err};
    tls.cert = std::move(pem);
  }
  if (!opts.InfluxDBClientKeyFile.empty()) {
    tls.keySource = Sprintf("-%s %s", kClientKeyFileFlag, opts.InfluxDBClientKeyFile);
    auto [key, err] = sslflag::ReadPrivateKeyFile(opts.InfluxDBClientKeyFile);
    if (err) return {{}, Errorf("-%s: %w", kClientKeyFileFlag, err)};
    tls.key = std::move(key);
  }
  return {std::move(tls), {}};
}

// Judges the text alone and looks no name up: a host name other than "localhost" gives false, even
// if it would resolve to this machine.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(host);
  unsigned char a[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), a) == 1) {
    return IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(a));
  }
  return false;
}

Result<address::Address> influxDBListenAddress(const Options& opts) {
  auto [a, err] = address::NewListening(opts.InfluxDBListenAddress);
  if (err || !a.IsTCP()) {
    return {{},
            Errorf("the InfluxDB listen address (%s) must be in the form \"hostname[:port]\"",
                   opts.InfluxDBListenAddress)};
  }
  return {a, {}};
}

Error validateInfluxDBListen(const Options& opts) {
  if (opts.InfluxDBListenMaxBody < 1 || opts.InfluxDBListenMaxBody > int64_t{1} << 30) {
    return Errorf("invalid InfluxDB listen maximum body (%s)",
                  flag::FormatByteSize(opts.InfluxDBListenMaxBody));
  }
  if (opts.OTLPMaxInFlight < 1 || opts.OTLPMaxInFlight > int64_t{1} << 40) {
    return Errorf("invalid OTLP bytes in flight (%s)", flag::FormatByteSize(opts.OTLPMaxInFlight));
  }
  if (opts.MinBodyRate < 0 || opts.MinBodyRate > int64_t{1} << 30) {
    return Errorf("invalid minimum body rate (%s)", flag::FormatByteSize(opts.MinBodyRate));
  }
  if (opts.InfluxDBListenAddress.empty()) {
    if (opts.InfluxDBListenPlaintext) {
      return errors::New("-influxdb-listen-plaintext needs -influxdb-listen-address");
    }
    return {};
  }
  auto [a, err] = influxDBListenAddress(opts);
  if (err) return err;
  if (opts.InfluxDBListenPlaintext && !isLoopbackHost(a.Hostname())) {
    return Errorf(
        "plain HTTP is served on a loopback address only, not on %s: leave out "
        "-influxdb-listen-plaintext to serve HTTPS",
        opts.InfluxDBListenAddress);
  }
  return {};
}

}  // namespace quelt::daemon
