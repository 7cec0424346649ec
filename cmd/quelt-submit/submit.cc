/*
 * Reads line protocol records from files or standard input, groups their points into batches and
 * sends these to a metrics server over several connections at once. parseArgs fills and validates
 * the Options, and run relies on that validation. In run the calling thread executes produce,
 * which puts batches into a bounded queue, while worker threads take them out and make one client
 * call per batch. The context stop links the two sides: the first failed call ends it, which halts
 * both the reading and further calls. A bad input line ends the reading only, so batches already
 * queued still go out.
 */
#include "cmd/quelt-submit/submit.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "flag/flag.h"
#include "grpcutil/auth.h"
#include "metrics/endpoint.h"
#include "metrics/lineprotocol/lineprotocol.h"
#include "metrics/metrics.h"
#include "metrics/metricsdb/client.h"
#include "metrics/metricsdb/client_options.h"
#include "platform/base/chan.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/grpc/status.h"
#include "sslflag/sslflag.h"
#include "version/version.h"

namespace quelt::submit {

using lineprotocol::kMaxRecordSize;
using lineprotocol::LineReader;
using lineprotocol::Parsed;
using lineprotocol::ParsePrecision;
using lineprotocol::ParseRecord;
using lineprotocol::Precision;

namespace {

constexpr int64_t kMaxParallel = 1024;
// Each call that runs at once has a thread of its own.
constexpr int64_t kMaxCalls = 4096;

// Writes straight to the descriptor and resumes after a partial write or an interrupted one. Any
// other failure drops the rest of the text, as there is nowhere left to report it.
void say(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void sayError(const std::string& message) { say(Sprintf("%s: %s\n", kProgramName, message)); }

// The wall clock in UTC without the local-zone lookup of Time::Now: it stamps every line that
// has no timestamp of its own.
Time now() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Time::Unix(ts.tv_sec, ts.tv_nsec);
}

// An opened source and the name that messages use for it. run opens the descriptors and closes
// them again, except standard input.
struct input {
  std::string name;
  int fd = -1;
};

// Up to Batch points of consecutive lines of one input, shared by every pass of -repeat.
struct batch {
  std::shared_ptr<const std::vector<metrics::Point>> points;
  // Points into the vector of inputs that run owns, so that vector must neither grow nor go away
  // while a batch is queued or being sent.
  const input* from = nullptr;
  int64_t firstLine = 0;
  int64_t lastLine = 0;
};

// The points of a shared list, without copying it.
class listIterator final : public metrics::PointIterator {
 public:
  explicit listIterator(std::shared_ptr<const std::vector<metrics::Point>> points)
      : points_(std::move(points)) {}
  // next_ is one past the current index, and 0 before the first call. For two points it goes 1, 2,
  // then 3, where the iteration ends; Value reads index next_ - 1.
  bool Next() override { return ++next_ <= points_->size(); }
  metrics::Point Value() override {
    if (next_ == 0 || next_ > points_->size()) Panic("Value called outside the iteration");
    return (*points_)[next_ - 1];
  }
  Error Err() override { return {}; }
  Error Close() override { return {}; }

 private:
  // Passes of -repeat can have the same list in several workers at once, so the list is const and
  // the position belongs to the iterator.
  const std::shared_ptr<const std::vector<metrics::Point>> points_;
  size_t next_ = 0;
};

// What the threads of one run share.
struct runState {
  // Atomic because the progress thread reads it without mu while the workers add to it.
  std::atomic<int64_t> accepted{0};
  std::mutex mu;
  // Guarded by mu: the first failed call's error and which lines it carried.
  std::string callError;
  // Set together with callError under one lock, so both describe the same call. It stays empty
  // when that call's error gives no reason to name lines.
  std::string callLines;
};

// Reads and parses every input, handing out batches until the input ends, a line fails, or
// stop ends (a call failed). The error of the input; null otherwise.
Error produce(const std::vector<input>& inputs, const Options& o, Precision precision,
              Chan<batch>& out, const Context& stop) {
  const size_t size = static_cast<size_t>(o.Batch);
  // Filled only when the input is sent more than once. Standard input cannot be read again, so
  // later passes replay these batches; they share the points, but the whole input then stays in
  // memory.
  std::vector<batch> kept;
  bool stopped = false;
  // Queues one batch, blocking under stop. The copy for kept is made before b is moved away, and
  // once a Send has failed further batches are dropped.
  auto hand = [&](batch b) {
    if (stopped) return;
    if (o.Repeat > 1) kept.push_back(b);
    if (out.Send(stop, std::move(b))) stopped = true;
  };

  for (const auto& in : inputs) {
    LineReader r(in.fd);
    auto points = std::make_shared<std::vector<metrics::Point>>();
    int64_t first = 0, last = 0;
    // Hands over the list and starts a new one, so a worker never sees a list that is still
    // growing. The new list must be made at once, since the move leaves points null.
    auto flush = [&] {
      if (points->empty()) return;
      hand(batch{std::move(points), &in, first, last});
      points = std::make_shared<std::vector<metrics::Point>>();
    };
    std::string line, record;
    int64_t number = 0;
    while (!stopped) {
      auto [more, err] = r.Next(line, number);
      if (err) {
        // Points read before the failure are still sent; only what follows is given up. The early
        // return also skips the repeat passes.
        flush();
        return Errorf("error reading %s: %w", in.name, err);
      }
      if (!more) break;
      const int64_t start = number;
      // A copy, because the next read overwrites line while the record may still have to grow.
      record = line;
      Parsed p = ParseRecord(record, precision, now());
      while (p.unterminated && record.size() <= kMaxRecordSize) {
        auto [again, rerr] = r.Next(line, number);
        if (rerr) {
          flush();
          return Errorf("error reading %s: %w", in.name, rerr);
        }
        if (!again) break;
        record += '\n';
        record += line;
        p = ParseRecord(record, precision, now());
      }
      if (p.err) {
        flush();
        return Errorf("line %d of %s: %w", start, in.name, p.err);
      }
      if (!p.point) continue;
      if (points->empty()) first = start;
      last = number;
      points->push_back(std::move(p.point));
      if (points->size() >= size) flush();
    }
    // The rest goes out at the end of each input, so a batch never mixes two inputs and its from
    // can name just one. Ten points with a batch size of 4 make batches of 4, 4 and 2.
    flush();
  }
  // Starts at 1 because reading the input was the first pass: a repeat count of 3 replays kept
  // twice.
  for (int64_t pass = 1; pass < o.Repeat && !stopped; ++pass) {
    for (const auto& b : kept) {
      if (out.Send(stop, b)) {
        stopped = true;
        break;
      }
    }
  }
  return {};
}

// Sends batches through client until the queue is closed and drained or stop ends; the first
// failed call ends stop for everyone.
void work(metricsdb::Client& client, Chan<batch> queue, const Context& stop,
          const CancelFunc& stopAll, runState& state) {
  while (true) {
    auto r = queue.Recv(stop);
    if (!r.value) return;
    const batch& b = *r.value;
    listIterator it(b.points);
    // Calls run to their end under their own context: a failure elsewhere stops new calls only.
    if (Error err = client.SubmitPoints(Context(), it)) {
      std::lock_guard lock(state.mu);
      // Other calls may still be running when one fails, and can fail later; only the first error
      // is kept.
      if (state.callError.empty()) {
        state.callError = err.Message();
        // Which lines a call carried matters once the server has seen it, not when no
        // connection was made.
        if (errors::As<grpc::grpcError>(err) && !errors::Is(err, metricsdb::ErrNoConnection())) {
          state.callLines = Sprintf("the failed call carried the points of lines %d to %d of %s",
                                    b.firstLine, b.lastLine, b.from->name);
        }
      }
      stopAll();
      return;
    }
    // Counted after the call has succeeded, so a failed batch adds nothing. Each pass of -repeat
    // counts its points again.
    state.accepted += static_cast<int64_t>(b.points->size());
  }
}

double seconds(Duration d) { return static_cast<double>(d.Nanoseconds()) / 1e9; }

// Whole points per second, rounded down: 500 points in 0.25 s give 2000. Without elapsed time the
// result is 0 instead of a division by zero.
int64_t rate(int64_t points, Duration elapsed) {
  const double s = seconds(elapsed);
  return s > 0 ? static_cast<int64_t>(static_cast<double>(points) / s) : 0;
}

}  // namespace

// run uses these values unchecked: it casts the batch size to an unsigned type, takes the first
// address and ignores a precision error. Options built without parseArgs must therefore pass here
// first.
Error validate(const Options& o) {
  if (o.Batch < 1) return Errorf("invalid batch size (%d)", o.Batch);
  if (o.Conns < 1 || o.Conns > kMaxParallel) {
    return Errorf("invalid number of connections (%d)", o.Conns);
  }
  if (o.Streams < 1 || o.Streams > kMaxParallel) {
    return Errorf("invalid number of streams (%d)", o.Streams);
  }
  // Each factor was limited to 1024 above, so the product cannot overflow. 64 connections of 64
  // streams make 4096 and pass; 65 of 64 make 4160 and are refused.
  if (o.Conns * o.Streams > kMaxCalls) {
    return Errorf("too many calls at once (%d connections of %d streams, at most %d)", o.Conns,
                  o.Streams, kMaxCalls);
  }
  if (o.Repeat < 1) return Errorf("invalid repeat count (%d)", o.Repeat);
  if (o.Compression != "snappy" && o.Compression != "gzip" && o.Compression != "none") {
    return Errorf("invalid compression (%s): it must be snappy, gzip or none", o.Compression);
  }
  if (auto [p, err] = ParsePrecision(o.Precision); err) return err;
  if (o.Addresses.empty()) return errors::New("the address must be set");
  if (o.Retries < 0 || o.Retries > 100) return Errorf("invalid number of retries (%d)", o.Retries);
  if (o.RetryTimeout <= Duration()) {
    return Errorf("the retry timeout (%s) must be positive", o.RetryTimeout.String());
  }
  return {};
}

namespace {

// The whole of the file at path; "unable to read <what> <path>: <reason>".
Result<std::string> readWhole(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // An empty file sets the fail bit of text, not of in, so it gives an empty string and no error.
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    return {"", Errorf("unable to read %s %s: %s", what, path, ::strerror(errno))};
  }
  return {text.str(), {}};
}

// Reads the client key pair and the token that o names into o.
Error readCredentials(Options& o) {
  if (o.SSLClientCertFile.empty() != o.SSLClientKeyFile.empty()) {
    return errors::New("-ssl-client-cert-file and -ssl-client-key-file must be given together");
  }
  if (!o.SSLClientCertFile.empty()) {
    auto [crt, err] = readWhole(o.SSLClientCertFile, "the client certificate");
    if (err) return err;
    auto [key, keyErr] = readWhole(o.SSLClientKeyFile, "the client key");
    if (keyErr) return keyErr;
    o.SSLClientCert = std::move(crt);
    o.SSLClientKey = std::move(key);
  }
  // The variable is not passed on to other programs.
  const char* env = std::getenv("QUELT_AUTH_TOKEN");
  // Copied before the variable is removed, since the pointer from getenv may not outlive that. An
  // empty variable counts as unset, and a token file takes precedence over the variable.
  std::optional<std::string> fromEnv;
  if (env != nullptr && *env != '\0') fromEnv = env;
  ::unsetenv("QUELT_AUTH_TOKEN");
  if (!o.AuthTokenFile.empty()) {
    auto [tokens, err] = grpcutil::ReadTokenFile(o.AuthTokenFile);
    if (err) return err;
    if (tokens.empty()) return Errorf("%s: token file holds no token", o.AuthTokenFile);
    o.AuthToken = std::move(tokens.front());
  } else if (fromEnv) {
    o.AuthToken = std::move(fromEnv);
  }
  return {};
}

}  // namespace

// The flags hold pointers into o, so o must stay in place until Parse has filled it. Credentials
// are read after that, because their paths come from flags, and validate checks the final values.
Error parseArgs(Options& o) {
  flag::SetGlobalHeader(
      Sprintf("%s streams points in InfluxDB line protocol, read from the files named (- for "
              "standard input) or else from standard input, to the quelt metrics server.\n\n"
              "Usage: %s [options] [file ...]",
              kProgramName, kProgramName));
  flag::SetName("Options");
  // Set before the flag list is built, which passes o.Addresses both as the target and as the
  // default.
  o.Addresses = {metricsdb::DefaultClientConfig()->Address};
  sslflag::Flag certs = sslflag::NewFlag();
  flag::Add({
      flag::AddressList("address", &o.Addresses, o.Addresses,
                        "The address of the metrics server, or of each server of a fleet",
                        flag::AddressEnvUsage("address", "QUELT_METRICS_ADDRESS")),
      flag::Int("retries", &o.Retries, o.Retries,
                "The number of times a call refused by a stopping server, or by a full one "
                "(queue full, spool full: after a longer pause), is made again",
                ""),
      flag::Duration("retry-timeout", &o.RetryTimeout, o.RetryTimeout,
                     "The time from a call's first attempt after which it is not made again", ""),
      flag::Int("batch", &o.Batch, o.Batch, "The largest number of points sent in one call", ""),
      flag::String("compression", &o.Compression, o.Compression,
                   "The compression of the points sent: snappy, gzip or none", ""),
      flag::Int("conns", &o.Conns, o.Conns, "The number of connections to the server", ""),
      flag::String("precision", &o.Precision, o.Precision,
                   "The unit of the timestamps in the input: ns, us, ms or s", ""),
      flag::Int("repeat", &o.Repeat, o.Repeat, "The number of times the input is sent", ""),
      flag::Int("streams", &o.Streams, o.Streams,
                "The number of calls that each connection runs at once", ""),
      std::make_shared<sslflag::Flag>(certs),
      flag::String("ssl-client-cert-file", &o.SSLClientCertFile, o.SSLClientCertFile,
                   "The path to the client certificate presented to the server", ""),
      flag::String("ssl-client-key-file", &o.SSLClientKeyFile, o.SSLClientKeyFile,
                   "The path to the private key of the client certificate", ""),
      flag::String("auth-token-file", &o.AuthTokenFile, o.AuthTokenFile,
                   "The path to a file whose first token is sent as the bearer token",
                   "(or QUELT_AUTH_TOKEN)"),
      version::NewFlag(kProgramName),
  });
  flag::Parse();
  auto [cert, err] = certs.Certificate();
  if (err) return err;
  o.SSLCert = cert;
  if (Error e = readCredentials(o)) return e;
  o.Files = flag::RemainingArgs();
  return validate(o);
}

// Returns 0 when the whole input was read and every call succeeded, otherwise 1. Points may have
// been accepted even when it returns 1.
int run(const Options& o) {
  const Precision precision = ParsePrecision(o.Precision).value;

  // Every input is opened first, so that a misspelt name sends nothing.
  std::vector<input> inputs;
  std::vector<std::string> files = o.Files;
  if (files.empty()) files.push_back("-");
  for (const auto& f : files) {
    if (f == "-") {
      inputs.push_back({"standard input", STDIN_FILENO});
      continue;
    }
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      sayError(Sprintf("unable to open %s: %s", f, ::strerror(errno)));
      return 1;
    }
    inputs.push_back({f, fd});
  }

  auto config = std::make_shared<metricsdb::ClientConfig>();
  config->Address = o.Addresses.front();
  config->MoreAddresses.assign(o.Addresses.begin() + 1, o.Addresses.end());
  config->SSLCert = o.SSLCert;
  config->SSLClientCert = o.SSLClientCert;
  config->SSLClientKey = o.SSLClientKey;
  config->AuthToken = o.AuthToken;
  const std::string compressor = o.Compression == "none" ? "" : o.Compression;
  std::vector<std::shared_ptr<metricsdb::Client>> clients;
  for (int64_t i = 0; i < o.Conns; ++i) {
    // A batch is held until its call ends anyway: keeping it for a retry costs nothing more.
    auto [c, err] = metricsdb::NewClient(
        Context(), config,
        {metricsdb::Compressor(compressor), metricsdb::Retry(o.Retries, o.RetryTimeout),
         metricsdb::RetryPoints(o.Batch)});
    if (err) {
      sayError(err.Message());
      return 1;
    }
    clients.push_back(c);
  }

  runState state;
  auto [stop, stopAll] = WithCancel(Background());
  // Room for two batches per worker: 2 connections of 4 streams have 8 workers and a queue of 16.
  // A full queue holds back the reading.
  Chan<batch> queue(static_cast<size_t>(2 * o.Conns * o.Streams));
  const SteadyTime start = RealClock().SteadyNow();

  // A context separate from stop, so the display runs on until the workers have finished, even
  // after a failed call. Its first sleep lasts a second, so a shorter run shows no progress line.
  auto [progressDone, endProgress] = WithCancel(Background());
  std::atomic<bool> shown{false};
  Thread progress;
  if (::isatty(STDERR_FILENO)) {
    progress = Thread("submit-progress", [&, progressDone = progressDone] {
      if (RealClock().Sleep(progressDone, kSecond)) return;
      do {
        const int64_t n = state.accepted.load();
        say(Sprintf("\r\x1b[K%d points sent, %d points/s", n,
                    rate(n, SubSteady(RealClock().SteadyNow(), start))));
        shown = true;
      } while (!RealClock().Sleep(progressDone, 500 * kMillisecond));
    });
  }

  std::vector<Thread> workers;
  for (auto& c : clients) {
    for (int64_t s = 0; s < o.Streams; ++s) {
      // The client is passed as a plain pointer, which holds because the workers are joined before
      // clients goes away.
      workers.emplace_back("submit-sender", [&, c = c.get(), stop = stop, stopAll = stopAll] {
        work(*c, queue, stop, stopAll, state);
      });
    }
  }
  Error inputErr = produce(inputs, o, precision, queue, stop);
  // Tells the workers that no more batches come. Without it they would wait in Recv after draining
  // the queue, and the joins below would never return.
  queue.Close();
  for (auto& w : workers) w.Join();
  const Duration elapsed = SubSteady(RealClock().SteadyNow(), start);
  endProgress();
  // Joined before the line is erased below, so that no late progress text appears after the
  // summary.
  if (progress.Joinable()) progress.Join();
  for (auto& c : clients) (void)c->Close();
  for (const auto& in : inputs) {
    if (in.fd != STDIN_FILENO) ::close(in.fd);
  }

  stopAll();
  if (shown) say("\r\x1b[K");
  std::lock_guard lock(state.mu);
  if (!state.callError.empty()) {
    sayError(state.callError);
    if (!state.callLines.empty()) sayError(state.callLines);
  }
  if (inputErr) sayError(inputErr.Message());
  // The time is cut to whole milliseconds for display, 1234567890 ns becoming 1.234 s, while the
  // rate uses the uncut value.
  const int64_t n = state.accepted.load();
  say(Sprintf("%d points accepted in %s (%d points/s)\n", n,
              Duration(elapsed.Nanoseconds() / 1000000 * 1000000), rate(n, elapsed)));
  return inputErr || !state.callError.empty() ? 1 : 0;
}

}  // namespace quelt::submit
