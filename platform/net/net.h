#pragma once

// Stream connections and listeners in the shape of Go's net package: blocking calls with
// deadlines, Close unblocking them, TCP listen and dial.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"

namespace quelt::net {

// "use of closed network connection": a call on a connection or listener after its Close (or
// that Close interrupted). Compare with errors::Is.
const Error& ErrClosed();
// "i/o timeout": a read or write deadline passed. Compare with errors::Is.
const Error& ErrDeadlineExceeded();

// Whether err is worth retrying after a short pause (an Accept that failed with EMFILE, ENFILE,
// ENOBUFS, ENOMEM, ECONNABORTED, EINTR and the like).
bool IsTemporary(const Error& err);
// Whether err is, or wraps, ErrDeadlineExceeded().
bool IsTimeout(const Error& err);

// A failed system call: Message is the system's text for the error number ("connection
// refused"). IsTemporary and the listeners find it with errors::As.
class SysError final : public ErrorImpl {
 public:
  explicit SysError(int errnum) : errnum_(errnum) {}
  std::string Message() const override;
  std::string TypeName() const override { return "syscall.Errno"; }
  int Errno() const { return errnum_; }

 private:
  const int errnum_;
};

// An Error holding SysError(errnum).
Error ErrnoError(int errnum);

// The failure of one operation of this package, with its context: Message is "<op>
// <address>: <cause>" ("dial tcp 127.0.0.1:1: connect: connection refused", "read tcp
// 127.0.0.1:5000->127.0.0.1:6000: i/o timeout"), or "<op>: <cause>" when address is empty.
class OpError final : public ErrorImpl {
 public:
  OpError(std::string op, std::string address, Error cause)
      : op_(std::move(op)), address_(std::move(address)), cause_(std::move(cause)) {}
  // With the cause ErrnoError(errnum).
  OpError(std::string op, std::string address, int errnum)
      : OpError(std::move(op), std::move(address), ErrnoError(errnum)) {}
  std::string Message() const override;
  Error Unwrap() const override { return cause_; }
  std::string TypeName() const override { return "*net.OpError"; }
  const std::string& Op() const { return op_; }
  const std::string& Address() const { return address_; }

 private:
  const std::string op_;
  const std::string address_;
  const Error cause_;
};

// An endpoint address. Immutable.
class Addr {
 public:
  virtual ~Addr() = default;
  // The network's name: "tcp" for TCP.
  virtual std::string Network() const = 0;
  // "127.0.0.1:443", "[::1]:443".
  virtual std::string String() const = 0;
};

// A TCP endpoint: an IP address in text form (no brackets, zone kept: "fe80::1%eth0") and a port.
class TCPAddr final : public Addr {
 public:
  TCPAddr(std::string ip, uint16_t port) : ip_(std::move(ip)), port_(port) {}
  std::string Network() const override { return "tcp"; }
  std::string String() const override;
  const std::string& IP() const { return ip_; }
  uint16_t Port() const { return port_; }

 private:
  const std::string ip_;
  const uint16_t port_;
};

// Joins a host and a port as "host:port", bracketing a host that contains a colon ("[::1]:80").
std::string JoinHostPort(std::string_view host, std::string_view port);
// Splits "host:port", "[v6]:port" or ":port" (empty host). Errors read as Go's: "address
// 1.2.3.4: missing port in address", "address ::1: too many colons in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostPort);

// A bidirectional byte stream.
//
// Thread safety: one Read and one Write may run at the same time on two threads; Close and the
// deadline setters may be called from any thread at any time. Close unblocks a Read or Write in
// progress, which then fails with ErrClosed(); so do all later calls.
//
// Deadlines are points on the steady clock (std::nullopt: none). A Read or Write still blocked
// when its deadline passes fails with ErrDeadlineExceeded() (a Write may have written part of its
// buffer: the count says how much); a deadline in the past fails the next call at once. Setting a
// new deadline affects calls already blocked as well as later ones.
class Conn : public Reader, public Writer, public Closer {
 public:
  // Read returns ErrEOF() with zero bytes once the peer has closed its side.
  Result<size_t> Read(std::span<char> buf) override = 0;
  // Write writes all of buf unless an error (peer gone, deadline, Close) stops it.
  Result<size_t> Write(std::span<const char> buf) override = 0;
  // Idempotent; a second Close returns ErrClosed().
  Error Close() override = 0;

  virtual std::shared_ptr<const Addr> LocalAddr() const = 0;
  virtual std::shared_ptr<const Addr> RemoteAddr() const = 0;

  // Sets both deadlines.
  virtual Error SetDeadline(std::optional<SteadyTime> t) = 0;
  virtual Error SetReadDeadline(std::optional<SteadyTime> t) = 0;
  virtual Error SetWriteDeadline(std::optional<SteadyTime> t) = 0;
};

// Optional capability of a Conn (probed with dynamic_cast): the protocol running over the
// connection tells whoever handed it out whether it is idle (open with nothing in progress, so
// closing it loses no work). A connection starts busy (its handshake is in progress). A wrapper
// that has no use for it passes the report on to the connection it wraps. Safe from any thread.
class idleReporter {
 public:
  virtual ~idleReporter() = default;
  virtual void SetIdle(bool idle) = 0;
};

// Reports idle on c when c (or what it wraps) has the capability; nothing otherwise.
inline void ReportIdle(Conn& c, bool idle) {
  if (auto* r = dynamic_cast<idleReporter*>(&c)) r->SetIdle(idle);
}

// Optional capability of a Conn (probed with dynamic_cast): whether the peer has gone (closed
// its side, a half-close included, or reset the connection) or the connection is closed here,
// told at once without reading, whatever bytes are still unread. A wrapper passes the question
// on to the connection it wraps. Safe from any thread.
class peerWatcher {
 public:
  virtual ~peerWatcher() = default;
  virtual bool PeerGone() = 0;
};

// Whether c (or what it wraps) knows its peer gone; false when it cannot tell.
inline bool PeerGone(Conn& c) {
  auto* w = dynamic_cast<peerWatcher*>(&c);
  return w != nullptr && w->PeerGone();
}

// Optional capability of a Conn (probed with dynamic_cast): an event loop may drive the
// connection's socket itself instead of calling Read and Write. A wrapper passes LendSocket and
// ReturnSocket on to the connection it wraps and may look at the bytes in Received.
class socketLender {
 public:
  virtual ~socketLender() = default;
  // The socket's descriptor (non-blocking), lent until ReturnSocket; -1 when it cannot be lent
  // (closed, or a wrapper that must see every Read). While lent, Read and Write must not be
  // called; Close and the rest still work, and Close shuts the socket down (which the loop sees
  // as the peer's end) but leaves the descriptor open until it is returned. Once per connection.
  virtual int LendSocket() = 0;
  // Ends the loan; the descriptor is closed here if Close came first (else by Close).
  virtual void ReturnSocket() = 0;
  // What the loop read, before the protocol sees it, in order, on the loop's thread: a wrapper
  // may count it or take a prefix for itself (a PROXY header). How many leading bytes were taken
  // (the rest goes to the protocol), or an error that ends the connection.
  virtual Result<size_t> Received(std::span<const char> bytes) {
    (void)bytes;
    return {0, {}};
  }
};

// Accepts incoming connections.
//
// Thread safety: all methods may be called from any thread. Close unblocks an Accept in progress,
// which then fails with ErrClosed(); so do all later calls. Connections already accepted stay
// open.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. A temporary failure (IsTemporary) leaves the listener usable.
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  // Idempotent; a second Close returns ErrClosed().
  virtual Error Close() = 0;
  // The local address, with the real port when the listener was asked for port 0.
  virtual std::shared_ptr<const net::Addr> Addr() const = 0;
};

// Listens on "host:port": an IP literal ("127.0.0.1:0", "[::1]:0"), a name resolved with
// getaddrinfo ("localhost:0"; the first address that can be bound wins), or an empty host
// (":0", all interfaces, IPv6 and IPv4 where available). Port 0 picks a free port.
// SO_REUSEADDR is set; the sockets are close-on-exec.
Result<std::shared_ptr<Listener>> ListenTCP(std::string_view hostPort);

// Connects to "host:port", trying each resolved address in turn until one answers. The attempt
// is bounded by ctx: its cancellation or deadline stops it with ctx.Err() (wrapped as
// "dial tcp <address>: <cause>", so errors::Is(err, Canceled()) holds). Name resolution runs
// before the connect and is not interrupted by ctx. TCP_NODELAY is set on the connection.
Result<std::shared_ptr<Conn>> DialTCP(const Context& ctx, std::string_view hostPort);

}  // namespace quelt::net
