/*
 * Builds the error values and handles the address text that the TCP code uses. A failed system
 * call becomes a SysError, which OpError wraps with an operation and an address; IsTemporary and
 * IsTimeout then look through the wrapping for the cause. SplitHostPort cuts an address into host
 * and port text without checking that the port is a number, and JoinHostPort puts the two together
 * again.
 */
#include "platform/net/net.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace quelt::net {

const Error& ErrClosed() {
  // Allocated once and never freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const Error* const kErr = new Error(errors::Sentinel("use of closed network connection"));
  return *kErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error* const kErr = new Error(errors::Sentinel("i/o timeout"));
  return *kErr;
}

bool IsTemporary(const Error& err) {
  auto* sys = errors::As<SysError>(err);
  // An error with no errno in its chain, such as ErrClosed(), is not temporary, so a retry loop
  // ends when its listener is closed.
  if (sys == nullptr) return false;
  switch (sys->Errno()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool IsTimeout(const Error& err) { return errors::Is(err, ErrDeadlineExceeded()); }

std::string SysError::Message() const {
  char buf[256];
  // The GNU strerror_r returns its text, which is not always in buf.
  std::string text = strerror_r(errnum_, buf, sizeof buf);
  // Go's texts for error numbers are the C library's with a lower-case first letter.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoError(int errnum) { return errors::Make<SysError>(errnum); }

std::string OpError::Message() const {
  std::string s = op_;
  if (!address_.empty()) s += " " + address_;
  return s + ": " + cause_.Message();
}

std::string TCPAddr::String() const { return JoinHostPort(ip_, std::to_string(port_)); }

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

namespace {

Result<std::pair<std::string, std::string>> addrError(std::string_view addr, const char* why) {
  return {{}, errors::New("address " + std::string(addr) + ": " + why)};
}

}  // namespace

// Go's net.SplitHostPort, case by case.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostPort) {
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  size_t i = hostPort.rfind(':');
  if (i == std::string_view::npos) return addrError(hostPort, kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostPort[0] == '[') {
    size_t end = hostPort.find(']');
    if (end == std::string_view::npos) return addrError(hostPort, "missing ']' in address");
    if (end + 1 == hostPort.size()) return addrError(hostPort, kMissingPort);
    // The last colon must directly follow the bracket. In [::1]:443 end is 4 and i is 5, which
    // passes; in [::1]:8:80 i is 7, and in [::1]x:80 it is 6.
    if (end + 1 != i) {
      if (hostPort[end + 1] == ':') return addrError(hostPort, kTooManyColons);
      return addrError(hostPort, kMissingPort);
    }
    host = hostPort.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostPort.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrError(hostPort, kTooManyColons);
  }
  // j and k step over the one legal pair of brackets. Without brackets both are 0 and the whole
  // text is searched, which is how a]:80 is refused.
  if (hostPort.find('[', j) != std::string_view::npos) {
    return addrError(hostPort, "unexpected '[' in address");
  }
  if (hostPort.find(']', k) != std::string_view::npos) {
    return addrError(hostPort, "unexpected ']' in address");
  }
  return {{std::string(host), std::string(hostPort.substr(i + 1))}, {}};
}

}  // namespace quelt::net
