// A load generator on the gRPC C++ client: streams N messages over C TLS connections and S
// client streams to one client-streaming method, grouping writes into one flush per K
// messages, and reports messages/s and, given the server's pid, the server's CPU time per
// message.
//
//   loadgen --target 127.0.0.1:PORT --ca ca.pem [--server-name localhost] [--messages N]
//           [--connections C] [--streams S] [--flush-every K] [--payload BYTES]
//           [--compression none|gzip] [--method /pkg.Service/Method --message-file FILE]
//           [--pid PID] [--label TEXT] [--rate MESSAGES_PER_S] [--unique-timestamps 1]
//           [--hold 1]
//
// Without --method it calls /quelt.test.Echo/Collect with an EchoRequest carrying --payload
// bytes (about 100 bytes in all by default) and checks each stream's reply count. With
// --method, every message is the serialised protobuf message read from --message-file and the
// reply is not looked at.
//
// --rate paces the whole run at about that many messages per second, shared evenly by the
// streams (0, the default: as fast as possible). --unique-timestamps 1 takes the message file as
// a metricsdb.Point and gives every message its own timestamp, the wall-clock time at the start
// plus the message's number in the run in nanoseconds, so that InfluxDB, which keeps one point
// per series and timestamp, stores every one of them.
//
// --latency CALLS makes CALLS calls one after the other on the first connection, each with one
// message, and prints "latency: <CALLS> calls: p50 <us> us, p99 <us> us, max <us> us" (the round
// trip from the call's start to its status; a call that does not end OK fails the run).
//
// --hold 1 only opens the connections (TLS and HTTP/2 set up, no call), prints "<C> connections
// open" and keeps them until its standard input ends: idle connections for a memory figure.
//
// The output is one line: "<label>: <N> messages in <s> s: <rate> messages/s, server CPU
// <us> us/message, loadgen CPU <us> us/message, <A> acknowledged", where a stream's messages are
// acknowledged when its call ends with status OK.

#include <absl/synchronization/mutex.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb_pb.h"
#include "platform/grpc/testing/echo.pb.h"

namespace {

struct Options {
  std::string target, caFile, serverName = "localhost";
  long long messages = 2000000;
  int connections = 8, streams = 8, flushEvery = 64, payload = 94;
  std::string compression = "none", method, messageFile, label = "loadgen";
  long pid = 0;
  long long rate = 0;
  int uniqueTimestamps = 0;
  int hold = 0;
  long long latency = 0;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "loadgen: " << why
            << "\nusage: loadgen --target HOST:PORT --ca ca.pem [--server-name NAME] "
               "[--messages N] [--connections C] [--streams S] [--flush-every K] "
               "[--payload BYTES] [--compression none|gzip] [--method PATH --message-file FILE] "
               "[--pid PID] [--label TEXT] [--rate MESSAGES_PER_S] [--unique-timestamps 1] "
               "[--hold 1] [--latency CALLS]\n";
  std::exit(2);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Options parse(int argc, char** argv) {
  Options o;
  std::string arg, v;
  auto text = [&](std::string& field) { return [&] { field = v; }; };
  auto num = [&](auto& field) {
    return [&] {
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n < 0) usage("bad number for " + arg + ": " + v);
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
    };
  };
  const std::map<std::string, std::function<void()>> setters = {
      {"--target", text(o.target)},
      {"--ca", text(o.caFile)},
      {"--server-name", text(o.serverName)},
      {"--messages", num(o.messages)},
      {"--connections", num(o.connections)},
      {"--streams", num(o.streams)},
      {"--flush-every", num(o.flushEvery)},
      {"--payload", num(o.payload)},
      {"--compression", text(o.compression)},
      {"--method", text(o.method)},
      {"--message-file", text(o.messageFile)},
      {"--pid", num(o.pid)},
      {"--label", text(o.label)},
      {"--rate", num(o.rate)},
      {"--unique-timestamps", num(o.uniqueTimestamps)},
      {"--hold", num(o.hold)},
      {"--latency", num(o.latency)},
  };
  for (int i = 1; i < argc; i += 2) {
    arg = argv[i];
    auto it = setters.find(arg);
    if (it == setters.end()) usage("unknown option " + arg);
    if (i + 1 >= argc) usage("missing value of " + arg);
    v = argv[i + 1];
    it->second();
  }
  if (o.target.empty() || o.caFile.empty()) usage("--target and --ca are required");
  if (o.connections < 1 || o.streams < 1 || o.flushEvery < 1) usage("counts must be positive");
  if (o.method.empty() != o.messageFile.empty()) usage("--method needs --message-file");
  if (o.compression != "none" && o.compression != "gzip") usage("bad --compression");
  if (o.uniqueTimestamps && o.method.empty()) usage("--unique-timestamps needs --method");
  return o;
}

// The user and system CPU time of a process; the run ends when it cannot be read.
double processCPUSeconds(long pid) {
  const std::optional<double> cpu = quelt::bench::ProcessCPUSeconds(pid);
  if (!cpu) {
    std::cerr << "loadgen: cannot read /proc/" << pid << "/stat\n";
    std::exit(1);
  }
  return *cpu;
}

double ownCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Waits for the completion of the one operation a stream has outstanding.
bool await(grpc::CompletionQueue& cq, void* want) {
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok) || tag != want) {
    std::cerr << "loadgen: completion queue out of step\n";
    std::exit(1);
  }
  return ok;
}

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The messages of a run: one fixed message, or a metricsdb.Point whose timestamp is the start
// time plus the message's number. The point is serialised once without its timestamp; each
// message appends the timestamp field (field 4, a google.protobuf.Timestamp), which is valid
// protobuf in any position.
class Messages {
 public:
  Messages(const std::string& body, bool uniqueTimestamps) : fixed_(slice(body)) {
    if (!uniqueTimestamps) return;
    ::metricsdb::Point p;
    if (!p.ParseFromString(body)) {
      std::cerr << "loadgen: the message file is not a metricsdb.Point\n";
      std::exit(2);
    }
    p.clear_timestamp();
    prefix_ = p.SerializeAsString();
    unique_ = true;
    startNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  }

  bool Unique() const { return unique_; }
  // The one message of a run without unique timestamps.
  const grpc::ByteBuffer& Fixed() const { return fixed_; }

  // Message n of a run with unique timestamps.
  grpc::ByteBuffer At(long long n) const {
    const long long ns = startNs_ + n;
    std::string ts;
    ts.push_back(0x08);  // seconds
    appendVarint(ts, static_cast<uint64_t>(ns / 1000000000));
    if (ns % 1000000000 != 0) {
      ts.push_back(0x10);  // nanos
      appendVarint(ts, static_cast<uint64_t>(ns % 1000000000));
    }
    std::string m = prefix_;
    m.push_back(0x22);  // field 4, length-delimited
    appendVarint(m, ts.size());
    m += ts;
    return slice(m);
  }

 private:
  static grpc::ByteBuffer slice(const std::string& bytes) {
    grpc::Slice s(bytes);
    return grpc::ByteBuffer(&s, 1);
  }

  grpc::ByteBuffer fixed_;
  std::string prefix_;
  bool unique_ = false;
  long long startNs_ = 0;
};

struct StreamResult {
  grpc::Status status;
  long long sent = 0;
  long long acknowledged = -1;  // the reply's count, for the Echo service
};

// Streams messages first .. first+count-1 of the run; with a rate, at most one flush group
// ahead of the stream's share of it.
StreamResult runStream(grpc::GenericStub& stub, const Options& o, const Messages& messages,
                       long long first, long long count, std::atomic<int>& ready,
                       std::atomic<bool>& go) {
  StreamResult r;
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  std::string method = o.method.empty() ? "/quelt.test.Echo/Collect" : o.method;
  auto call = stub.PrepareCall(&ctx, method, &cq);
  void* tag = &r;
  call->StartCall(tag);
  bool ok = await(cq, tag);
  ready.fetch_add(1);
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  const double perSecond = static_cast<double>(o.rate) / o.streams;
  for (long long i = 0; ok && i < count; i++) {
    if (o.rate > 0 && i % o.flushEvery == 0) {
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(i) / perSecond)));
    }
    grpc::WriteOptions wo;
    if ((i + 1) % o.flushEvery != 0 && i + 1 != count) wo.set_buffer_hint();
    if (messages.Unique()) {
      call->Write(messages.At(first + i), wo, tag);
    } else {
      call->Write(messages.Fixed(), wo, tag);
    }
    ok = await(cq, tag);
    if (ok) r.sent++;
  }
  call->WritesDone(tag);
  (void)await(cq, tag);
  grpc::ByteBuffer reply;
  call->Read(&reply, tag);
  bool gotReply = await(cq, tag);
  call->Finish(&r.status, tag);
  (void)await(cq, tag);
  if (gotReply && o.method.empty() && r.status.ok()) {
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (reply.Dump(&slices).ok()) {
      for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    quelt::test::EchoResponse resp;
    if (resp.ParseFromString(bytes)) r.acknowledged = resp.count();
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  Options o = parse(argc, argv);

  std::string body;
  if (o.method.empty()) {
    quelt::test::EchoRequest req;
    req.set_payload(std::string(static_cast<size_t>(o.payload), 'p'));
    req.set_counter(1);
    body = req.SerializeAsString();
  } else {
    body = readFile(o.messageFile);
  }
  const Messages messages(body, o.uniqueTimestamps != 0);

  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = readFile(o.caFile);
  auto creds = grpc::SslCredentials(ssl);
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int i = 0; i < o.connections; i++) {
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(o.serverName);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("quelt.loadgen.connection", i);
    if (o.compression == "gzip") args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    auto ch = grpc::CreateCustomChannel(o.target, creds, args);
    if (!ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::cerr << "loadgen: cannot connect to " << o.target << "\n";
      return 1;
    }
    channels.push_back(ch);
    stubs.push_back(std::make_unique<grpc::GenericStub>(ch));
  }
  if (o.latency > 0) {
    std::vector<double> us;
    for (long long i = 0; i < o.latency; i++) {
      grpc::CompletionQueue cq;
      grpc::ClientContext ctx;
      int tag = 0;
      const auto start = std::chrono::steady_clock::now();
      auto call = stubs[0]->PrepareCall(
          &ctx, o.method.empty() ? "/quelt.test.Echo/Collect" : o.method, &cq);
      call->StartCall(&tag);
      bool ok = await(cq, &tag);
      call->Write(messages.Unique() ? messages.At(i) : messages.Fixed(), &tag);
      ok = await(cq, &tag) && ok;
      call->WritesDone(&tag);
      (void)await(cq, &tag);
      grpc::ByteBuffer reply;
      call->Read(&reply, &tag);
      (void)await(cq, &tag);
      grpc::Status st;
      call->Finish(&st, &tag);
      (void)await(cq, &tag);
      if (!ok || !st.ok()) {
        std::cerr << "loadgen: latency call " << i << " failed: " << st.error_message() << "\n";
        return 1;
      }
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double q) {
      return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))];
    };
    std::printf("latency: %lld calls: p50 %.0f us, p99 %.0f us, max %.0f us\n", o.latency, at(0.5),
                at(0.99), us.back());
    return 0;
  }
  if (o.hold != 0) {
    std::printf("%d connections open\n", o.connections);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }

  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<StreamResult> results(static_cast<size_t>(o.streams));
  std::vector<std::thread> threads;
  long long first = 0;
  for (int s = 0; s < o.streams; s++) {
    long long count = o.messages / o.streams + (s < o.messages % o.streams ? 1 : 0);
    threads.emplace_back([&, s, first, count] {
      results[static_cast<size_t>(s)] = runStream(*stubs[static_cast<size_t>(s % o.connections)], o,
                                                  messages, first, count, ready, go);
    });
    first += count;
  }
  while (ready.load() < o.streams) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  double serverStart = o.pid ? processCPUSeconds(o.pid) : 0;
  double ownStart = ownCPUSeconds();
  auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double serverCPU = o.pid ? processCPUSeconds(o.pid) - serverStart : 0;
  double ownCPU = ownCPUSeconds() - ownStart;

  long long sent = 0, acknowledged = 0;
  int failed = 0;
  for (size_t s = 0; s < results.size(); s++) {
    const auto& r = results[s];
    sent += r.sent;
    if (r.status.ok()) acknowledged += r.sent;
    if (!r.status.ok()) {
      failed++;
      std::cerr << "loadgen: stream " << s << ": code " << r.status.error_code() << ": "
                << r.status.error_message() << "\n";
    } else if (o.method.empty() && r.acknowledged != r.sent) {
      failed++;
      std::cerr << "loadgen: stream " << s << ": sent " << r.sent << " messages, server counted "
                << r.acknowledged << "\n";
    }
  }
  double n = static_cast<double>(sent);
  std::printf("%s: %lld messages in %.3f s: %.0f messages/s", o.label.c_str(), sent, elapsed,
              n / elapsed);
  if (o.pid) std::printf(", server CPU %.3f us/message", serverCPU / n * 1e6);
  std::printf(", loadgen CPU %.3f us/message, %lld acknowledged\n", ownCPU / n * 1e6, acknowledged);
  std::fflush(stdout);
  return failed ? 1 : 0;
}
