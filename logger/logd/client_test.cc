// The client against a log server written on our own gRPC server in the test: over TLS on TCP
// and WebSockets, behind the message buffer, with untrusted certificates, and with nothing
// listening.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpcutil/grpcsnappy/grpcsnappy.h"
#include "grpcutil/grpcutil.h"
#include "listenutil/listenutil.h"
#include "log/testing/recorder.h"
#include "logger/logd/internal/logdrpc/logd_pb.h"
#include "logger/logd/logd.h"
#include "logger/logger.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/grpc/compressor.h"
#include "platform/grpc/server.h"
#include "platform/grpc/status.h"
#include "platform/grpc/testing/certs.h"
#include "platform/net/net.h"

namespace quelt::logd {
namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;

constexpr auto kPatience = std::chrono::seconds(30);

// The process's "snappy" compressor (the real one inside), keeping the bytes of every message
// it decompresses: on the server's side, what arrived with grpc-encoding: snappy.
class snappyRecorder final : public grpc::Compressor {
 public:
  std::string Name() const override { return inner_.Name(); }
  Result<std::unique_ptr<WriteCloser>> Compress(Writer& w) override { return inner_.Compress(w); }
  Result<std::unique_ptr<Reader>> Decompress(Reader& r) override {
    auto [reader, err] = inner_.Decompress(r);
    if (err) return {nullptr, err};
    return {std::make_unique<recordingReader>(std::move(reader), *this), {}};
  }

  // The decompressed messages so far that were not empty (the replies are).
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  class recordingReader final : public Reader {
   public:
    recordingReader(std::unique_ptr<Reader> inner, snappyRecorder& rec)
        : inner_(std::move(inner)), rec_(rec) {}
    ~recordingReader() override { done(); }
    Result<size_t> Read(std::span<char> buf) override {
      auto [n, err] = inner_->Read(buf);
      bytes_.append(buf.data(), n);
      if (err == ErrEOF()) done();
      return {n, err};
    }

   private:
    void done() {
      if (recorded_ || bytes_.empty()) return;
      recorded_ = true;
      std::lock_guard lock(rec_.mu_);
      rec_.messages_.push_back(bytes_);
    }
    std::unique_ptr<Reader> inner_;
    snappyRecorder& rec_;
    std::string bytes_;
    bool recorded_ = false;
  };

  grpcsnappy::compressor inner_;
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

// Installed once in place of the registered "snappy" (which NewClient's own registration, done
// first here, can then no longer replace).
snappyRecorder& recordedSnappy() {
  static snappyRecorder* const rec = [] {
    grpcsnappy::Register();
    auto* r = new snappyRecorder;
    grpc::RegisterCompressor(std::shared_ptr<grpc::Compressor>(r, [](grpc::Compressor*) {}));
    return r;
  }();
  return *rec;
}

std::shared_ptr<net::Listener> listenLocal() {
  auto [l, err] = net::ListenTCP("127.0.0.1:0");
  if (err) Panic(err.Message());
  return l;
}

int portOf(const net::Listener& l) { return static_cast<const net::TCPAddr&>(*l.Addr()).Port(); }

int freePort() {
  auto l = listenLocal();
  int port = portOf(*l);
  (void)l->Close();
  return port;
}

// A port of 127.0.0.1 that refuses connections for as long as this lives: bound, not listening.
class refusingPort {
 public:
  refusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Panic("cannot bind a port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~refusingPort() { ::close(fd_); }
  refusingPort(const refusingPort&) = delete;
  refusingPort& operator=(const refusingPort&) = delete;
  int Port() const { return port_; }

 private:
  const int fd_;
  int port_ = 0;
};

// A log server on our gRPC server with TLS from certs, serving logd.Logger on lis on a thread of
// its own and keeping the messages it receives. A message with the text "refuse" is answered
// with PermissionDenied.
class logServer {
 public:
  logServer(const grpctest::TestCerts& certs, std::shared_ptr<net::Listener> lis) {
    auto [creds, err] = grpcutil::NewServerTLS(certs.chainPem, certs.keyPem);
    if (err) Panic(err.Message());
    server_ = std::make_unique<grpc::Server>(std::vector<grpc::ServerOption>{grpc::Creds(creds)});
    grpc::ServiceDesc desc;
    desc.serviceName = "logd.Logger";
    desc.methods.push_back(grpc::UnaryMethod<logdrpc::WireMessage, google::protobuf::Empty>(
        "LogMessage",
        [this](const Context&, const logdrpc::WireMessage& m, google::protobuf::Empty&) -> Error {
          if (m.log_message() == "refuse") {
            return grpc::Status(grpc::Code::PermissionDenied, "not from you").Err();
          }
          std::lock_guard lock(mu_);
          received_.push_back(m);
          cv_.notify_all();
          return {};
        }));
    server_->RegisterService(desc);
    serving_ = Thread([this, lis] { (void)server_->Serve(lis); });
  }
  explicit logServer(const grpctest::TestCerts& certs) : logServer(certs, listenLocal()) {}
  ~logServer() {
    server_->Stop();
    serving_.Join();
  }

  std::vector<logdrpc::WireMessage> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until n messages have arrived; the messages then (fewer on timeout).
  std::vector<logdrpc::WireMessage> WaitReceived(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return received_.size() >= n; });
    return received_;
  }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<logdrpc::WireMessage> received_;
  Thread serving_;
};

// A TCP log server on 127.0.0.1 with the port it listens on.
struct tcpLogServer {
  explicit tcpLogServer(const grpctest::TestCerts& certs)
      : lis(listenLocal()), port(portOf(*lis)), server(certs, lis) {}
  std::shared_ptr<net::Listener> lis;
  int port;
  logServer server;
};

std::shared_ptr<ClientConfig> configFor(const std::string& address, std::string sslCert) {
  auto [a, err] = address::New(address);
  if (err) Panic(err.Message());
  auto c = std::make_shared<ClientConfig>();
  c->Address = a;
  c->SSLCert = std::move(sslCert);
  return c;
}

Client newClient(const std::shared_ptr<ClientConfig>& c) {
  auto [client, err] = NewClient(Background(), c);
  if (err) Panic(err.Message());
  return client;
}

logger::Message textMessage(std::string text) {
  logger::Message m;
  m.Message = std::move(text);
  return m;
}

Error logOne(Client& client, const logger::Message& m, Duration timeout = 30 * kSecond) {
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  Error err = client.LogMessage(ctx, m);
  cancel();
  return err;
}

TEST(Client, DeliversTheMessagesOfALoggerOnABufferInOrderWithSnappy) {
  snappyRecorder& snappy = recordedSnappy();
  const size_t decompressedBefore = snappy.Messages().size();
  const grpctest::TestCerts& certs = grpctest::LocalhostCerts();
  tcpLogServer srv(certs);
  Client client = newClient(configFor(Sprintf("tcp://localhost:%d", srv.port), certs.caPem));

  // The send timeout leaves room for the first connection on a loaded machine.
  logger::Buffer buffer = logger::Buffer::NewBuffer(
      std::make_shared<Client>(client), {logger::WithSendTimeout(std::chrono::seconds(30))});
  std::shared_ptr<logger::Logger> lg = buffer.NewLogger("host-42", "quelt-zavazadira");
  constexpr int kLines = 200;
  for (int i = 0; i < kLines; ++i) lg->Printf("line %d", i);
  lg->JSON(Any(int64_t{42}), "with %s", "data");
  EXPECT_FALSE(buffer.Close());

  // Close returned after the last message was answered.
  const std::vector<logdrpc::WireMessage> got = srv.server.Received();
  ASSERT_EQ(got.size(), size_t{kLines + 1});
  for (int i = 0; i < kLines; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].identifier(), "host-42");
    EXPECT_EQ(got[i].log_name(), "quelt-zavazadira");
    EXPECT_EQ(got[i].log_message(), Sprintf("line %d", i));
    EXPECT_EQ(got[i].data(), "");
  }
  EXPECT_EQ(got[kLines].log_message(), "with data");
  EXPECT_EQ(got[kLines].data(), "42");

  // Every request came compressed with snappy, in the order it was sent.
  std::vector<std::string> decompressed = snappy.Messages();
  decompressed.erase(decompressed.begin(),
                     decompressed.begin() + static_cast<ptrdiff_t>(decompressedBefore));
  ASSERT_EQ(decompressed.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(decompressed[i] == got[i].SerializeAsString()) << i;
  }

  // The buffer's worker closed the client.
  EXPECT_TRUE(logOne(client, textMessage("late")));
  EXPECT_EQ(srv.server.Received().size(), got.size());
}

TEST(Client, ReturnsTheServersErrorAndTheContextsOwn) {
  const grpctest::TestCerts& certs = grpctest::LocalhostCerts();
  tcpLogServer srv(certs);
  Client client = newClient(configFor(Sprintf("localhost:%d", srv.port), certs.caPem));
  auto lg = std::make_shared<logtest::Recorder>();
  client.SetLogger(lg);

  EXPECT_FALSE(logOne(client, textMessage("hello")));
  Error refused = logOne(client, textMessage("refuse"));
  EXPECT_EQ(refused.Message(), "rpc error: code = PermissionDenied desc = not from you");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(client.LogMessage(ctx, textMessage("never")), Canceled());
  EXPECT_FALSE(client.Close());

  EXPECT_EQ(srv.server.Received().size(), 1u);
  EXPECT_THAT(lg->Lines(), Contains("[/logd.Logger/LogMessage] rpc error: code = PermissionDenied "
                                    "desc = not from you"));
}

TEST(Client, VerifiesTheServerForTheAddressesHostName) {
  // A certificate for the name localhost alone, from an authority nobody trusts by default.
  const grpctest::TestCerts certs = grpctest::NewCerts({"localhost"}, {});
  tcpLogServer srv(certs);
  struct Case {
    std::string desc, host, sslCert, err;  // err: empty for success
  };
  const Case cases[] = {
      {"untrusted", "localhost", "", "x509: certificate signed by unknown authority"},
      {"another authority", "localhost", grpctest::LocalhostCerts().caPem,
       "x509: certificate signed by unknown authority"},
      {"trusted, by name", "localhost", certs.caPem, ""},
      {"trusted, not for the address", "127.0.0.1", certs.caPem,
       "x509: cannot validate certificate for 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc);
    Client client = newClient(configFor(Sprintf("tcp://%s:%d", c.host, srv.port), c.sslCert));
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call);
      Error err = logOne(client, textMessage(c.desc));
      if (c.err.empty()) {
        EXPECT_FALSE(err) << err;
      } else {
        EXPECT_THAT(err.Message(), StartsWith("rpc error: code = Unavailable"));
        EXPECT_THAT(err.Message(), HasSubstr(c.err));
      }
    }
    EXPECT_FALSE(client.Close());
  }
  EXPECT_EQ(srv.server.Received().size(), 2u);
}

TEST(Client, StartsWhenNothingListensAndFailsEachCallWithItsOwnError) {
  const refusingPort refusing;
  const int port = refusing.Port();
  auto [client, err] = NewClient(Background(), configFor(Sprintf("127.0.0.1:%d", port), ""));
  ASSERT_FALSE(err) << err;
  auto lg = std::make_shared<logtest::Recorder>();
  client.SetLogger(lg);

  Error late = logOne(client, textMessage("a"), 200 * kMillisecond);
  EXPECT_EQ(late, DeadlineExceeded()) << late;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Error canceled = client.LogMessage(ctx, textMessage("b"));
  EXPECT_EQ(canceled, Canceled()) << canceled;

  // The dialer's lines reach the client's logger: those of the retries, at least, since the
  // first attempt may have been made before SetLogger.
  const auto dialling = Contains(Sprintf("Dialling 127.0.0.1:%d...", port));
  const auto failed = Contains(StartsWith("Error establishing connection: "));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!testing::Value(lg->Lines(), testing::AllOf(dialling, failed)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(lg->Lines(), dialling);
  EXPECT_THAT(lg->Lines(), failed);
  EXPECT_FALSE(client.Close());
}

TEST(Client, ReachesAServerBehindAWebSocket) {
  const grpctest::TestCerts& certs = grpctest::LocalhostCerts();
  // The port is chosen before it is listened on: another may take it in between.
  std::string uri;
  listenutil::WSListener ws;
  Error err;
  for (int attempt = 0; attempt < 5 && !ws; ++attempt) {
    uri = Sprintf("ws://localhost:%d/log", freePort());
    auto r = listenutil::WebsocketListenAndServe(uri);
    ws = r.value;
    err = r.err;
  }
  ASSERT_FALSE(err) << err;
  logServer server(certs, std::make_shared<listenutil::WSListener>(ws));

  Client client = newClient(configFor(uri, certs.caPem));
  EXPECT_FALSE(logOne(client, textMessage("over ws")));
  EXPECT_FALSE(client.Close());
  auto got = server.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].log_message(), "over ws");
}

TEST(Client, Absent) {
  Client none;
  EXPECT_EQ(none.LogMessage(Background(), {}).Message(), "uninitialised client");
  EXPECT_FALSE(none.Close());
  EXPECT_EQ(none.Log(), log::Discard());
  none.SetLogger(log::Stderr());
}

}  // namespace
}  // namespace quelt::logd
