/*
 * Binds a loopback socket at construction and keeps its descriptor until Listen gives it away or
 * the destructor closes it.
 */
#include "platform/testing/closed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/error.h"

namespace quelt::testnet {

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 from the zeroed address lets the kernel pick a free one, which getsockname writes back.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Panic(std::string("cannot bind a port of 127.0.0.1: ") + std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::Address() const { return "127.0.0.1:" + std::to_string(port_); }

int ClosedPort::Listen(int backlog) {
  if (fd_ < 0 || ::listen(fd_, backlog) != 0) return -1;
  // Leaving -1 keeps the destructor off the caller's socket and makes a second Listen fail.
  return std::exchange(fd_, -1);
}

}  // namespace quelt::testnet
