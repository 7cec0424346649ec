// Opens many idle gRPC connections (TCP, TLS with ALPN h2, the HTTP/2 preface and SETTINGS;
// no call) from one thread, spread over several source addresses, and holds them until its
// standard input ends: the load of a fleet of hosts that each keep one connection to the
// server, for the server's memory, thread and descriptor figures.
//
//   idle_holder --target HOST:PORT --ca CA.pem --connections N
//               [--sources 127.0.0.2,127.0.0.3] [--server-name localhost] [--parallel 512]
//
// Prints "<N> connections open" once every connection has the server's SETTINGS (or "failed:
// <n> of <N> connections: <first reason>" and exits 1), then waits for the end of its input.
// A connection the server closes while held is counted and reported at the end ("<n> closed by
// the server while held").

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1", caFile, serverName = "localhost";
  int port = 0;
  long connections = 1024;
  long parallel = 512;
  std::vector<std::string> sources;
};

enum State { kConnecting, kHandshake, kPreface, kWaitSettings, kHeld, kDone };

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  State state = kConnecting;
  std::string pending;  // preface bytes not yet taken by SSL_write
};

const std::string kClientStart = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                 std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "idle_holder: " << why
            << "\nusage: idle_holder --target HOST:PORT --ca CA.pem --connections N "
               "[--sources A,B] [--server-name NAME] [--parallel P]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--target") {
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos) usage("bad target " + v);
      o.host = v.substr(0, colon);
      o.port = std::stoi(v.substr(colon + 1));
    } else if (a == "--ca") {
      o.caFile = v;
    } else if (a == "--connections") {
      o.connections = std::stol(v);
    } else if (a == "--parallel") {
      o.parallel = std::stol(v);
    } else if (a == "--server-name") {
      o.serverName = v;
    } else if (a == "--sources") {
      std::stringstream ss(v);
      for (std::string s; std::getline(ss, s, ',');) o.sources.push_back(s);
    } else {
      usage("unknown option " + a);
    }
  }
  if (o.port == 0 || o.caFile.empty()) usage("--target and --ca are required");
  if (o.sources.empty()) o.sources.push_back("");
  return o;
}

std::string sslError() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr) != 1) usage("bad --ca");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static const unsigned char kALPN[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof kALPN);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &dst.sin_addr) != 1) usage("target must be IPv4");

  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<size_t>(o.connections));
  long started = 0, open = 0, failed = 0, closedWhileHeld = 0;
  std::string firstFailure;
  auto fail = [&](Conn& c, const std::string& why) {
    if (firstFailure.empty()) firstFailure = why;
    ++failed;
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    if (c.ssl) SSL_free(c.ssl);
    c.ssl = nullptr;
    ::close(c.fd);
    c.state = kDone;
  };
  auto startOne = [&] {
    Conn& c = conns[static_cast<size_t>(started)];
    const std::string& src = o.sources[static_cast<size_t>(started) % o.sources.size()];
    ++started;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      if (firstFailure.empty()) firstFailure = std::string("socket: ") + std::strerror(errno);
      ++failed;
      c.state = kDone;
      return;
    }
    if (!src.empty()) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      inet_pton(AF_INET, src.c_str(), &s.sin_addr);
      if (::bind(c.fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
        fail(c, std::string("bind ") + src + ": " + std::strerror(errno));
        return;
      }
    }
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 &&
        errno != EINPROGRESS) {
      fail(c, std::string("connect: ") + std::strerror(errno));
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  };
  // Drives c as far as it goes without waiting.
  auto step = [&](Conn& c) {
    if (c.state == kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(c, std::string("connect: ") + std::strerror(err));
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, c.fd);
      SSL_set_tlsext_host_name(c.ssl, o.serverName.c_str());
      SSL_set1_host(c.ssl, o.serverName.c_str());
      c.state = kHandshake;
    }
    if (c.state == kHandshake) {
      const int rc = SSL_connect(c.ssl);
      if (rc != 1) {
        const int e = SSL_get_error(c.ssl, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          epoll_event ev{};
          ev.events = e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT;
          ev.data.ptr = &c;
          epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          return;
        }
        return fail(c, "handshake: " + sslError());
      }
      c.state = kPreface;
      c.pending = kClientStart;
    }
    if (c.state == kPreface) {
      const int rc = SSL_write(c.ssl, c.pending.data(), static_cast<int>(c.pending.size()));
      if (rc <= 0) {
        const int e = SSL_get_error(c.ssl, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        return fail(c, "write: " + sslError());
      }
      c.state = kWaitSettings;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    }
    char buf[4096];
    for (;;) {
      const int rc = SSL_read(c.ssl, buf, sizeof buf);
      if (rc > 0) {
        // The server's SETTINGS (and whatever follows it) are read and acknowledged.
        if (c.state == kWaitSettings) {
          static const char kAck[] = {0, 0, 0, 4, 1, 0, 0, 0, 0};
          if (SSL_write(c.ssl, kAck, sizeof kAck) != sizeof kAck) {
            return fail(c, "write: " + sslError());
          }
          c.state = kHeld;
          ++open;
        }
        continue;
      }
      const int e = SSL_get_error(c.ssl, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      if (c.state == kHeld) {
        ++closedWhileHeld;
        --open;
        ++failed;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        SSL_free(c.ssl);
        c.ssl = nullptr;
        ::close(c.fd);
        c.state = kDone;
        return;
      }
      return fail(c, "read: " + sslError());
    }
  };

  std::vector<epoll_event> events(1024);
  bool announced = false;
  std::thread stdinWatcher;
  int stopPipe[2];
  if (pipe2(stopPipe, O_CLOEXEC) != 0) return 1;
  epoll_event sev{};
  sev.events = EPOLLIN;
  sev.data.ptr = nullptr;
  epoll_ctl(ep, EPOLL_CTL_ADD, stopPipe[0], &sev);
  for (;;) {
    while (started < o.connections && started - open - failed < o.parallel) startOne();
    if (!announced && open + failed == o.connections) {
      announced = true;
      if (failed > 0) {
        std::printf("failed: %ld of %ld connections: %s\n", failed, o.connections,
                    firstFailure.c_str());
        std::fflush(stdout);
        return 1;
      }
      std::printf("%ld connections open\n", open);
      std::fflush(stdout);
      stdinWatcher = std::thread([w = stopPipe[1]] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        (void)!::write(w, "x", 1);
      });
    }
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      if (events[static_cast<size_t>(i)].data.ptr == nullptr) {
        stop = true;
        continue;
      }
      Conn& c = *static_cast<Conn*>(events[static_cast<size_t>(i)].data.ptr);
      if (c.state != kDone) step(c);
    }
    if (stop) break;
  }
  stdinWatcher.join();
  if (closedWhileHeld > 0) std::printf("%ld closed by the server while held\n", closedWhileHeld);
  return closedWhileHeld > 0 ? 1 : 0;
}
