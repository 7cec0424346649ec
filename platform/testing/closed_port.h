#pragma once

// A loopback port that refuses connections, for tests of what happens when nothing listens.

#include <string>

namespace quelt::testnet {

// A port of 127.0.0.1 that refuses connections for as long as this object lives: bound by a
// socket that does not listen, so that nobody else can listen there meanwhile. Listen turns it
// into a listening socket, which the caller then owns (-1 on failure).
class ClosedPort {
 public:
  ClosedPort();  // panics when it cannot bind
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int Port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:<port>"
  int Listen(int backlog = 16);

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quelt::testnet
