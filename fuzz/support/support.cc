/*
 * Carries fuzz input to code that expects a network peer, and turns a failed expectation into an
 * abort. A connection serves its input from a string and collects what is written to it, while a
 * listener queues such connections for a server's accept loop. Each guards its state with its own
 * mutex, and closing wakes whoever waits on it.
 */
#include "fuzz/support/support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/base/process.h"

namespace quelt::fuzz {

void Setup(int* argc, char*** argv) { Init(*argc, *argv); }

void Check(bool ok, std::string_view what) {
  if (ok) return;
  // The view need not end in a NUL, so its length is passed along.
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void Guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    Check(false, std::string("uncaught exception: ") + e.what());
  } catch (...) {
    Check(false, "uncaught exception of an unknown type");
  }
}

// A chunk of 0 becomes 1, since otherwise Read would return no bytes and no error for ever.
MemConn::MemConn(std::string input, size_t chunk)
    : chunk_(chunk == 0 ? 1 : chunk), input_(std::move(input)) {}

void MemConn::SetInput(std::string input) {
  std::lock_guard lock(mu_);
  input_ = std::move(input);
  pos_ = 0;
}

// With input "abcdef" read up to "ef", putting back "cd" leaves "cdef" to read.
void MemConn::Unread(std::string_view bytes) {
  std::lock_guard lock(mu_);
  input_ = std::string(bytes) + input_.substr(pos_);
  pos_ = 0;
}

std::string MemConn::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

void MemConn::WaitClosed() {
  std::unique_lock lock(mu_);
  closedCv_.wait(lock, [&] { return closed_; });
}

Result<size_t> MemConn::Read(std::span<char> buf) {
  std::lock_guard lock(mu_);
  if (closed_) return {0, net::ErrClosed()};
  if (pos_ >= input_.size()) return {0, ErrEOF()};
  // With a chunk of 3 and 7 bytes left, a large buffer gets 3, 3 and 1 bytes, then the end of
  // input.
  const size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
  std::memcpy(buf.data(), input_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

Result<size_t> MemConn::Write(std::span<const char> buf) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {0, net::ErrClosed()};
    written_.append(buf.data(), buf.size());
  }
  // Runs after the lock is released, because the callback may call SetInput, which takes the same
  // mutex.
  if (onWrite_) onWrite_(std::string_view(buf.data(), buf.size()));
  return {buf.size(), {}};
}

Error MemConn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return net::ErrClosed();
  closed_ = true;
  closedCv_.notify_all();
  return {};
}

std::shared_ptr<const net::Addr> MemConn::LocalAddr() const {
  // Allocated once and never destroyed, so threads still running at exit can use it.
  static const auto* addr =
      new std::shared_ptr<const net::Addr>(std::make_shared<net::TCPAddr>("127.0.0.1", 1));
  return *addr;
}

std::shared_ptr<const net::Addr> MemConn::RemoteAddr() const {
  static const auto* addr =
      new std::shared_ptr<const net::Addr>(std::make_shared<net::TCPAddr>("127.0.0.1", 2));
  return *addr;
}

void MemListener::Push(std::shared_ptr<net::Conn> conn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(conn));
  cv_.notify_all();
}

Result<std::shared_ptr<net::Conn>> MemListener::Accept() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Closing wins over the queue: connections still waiting in it are not handed out.
  if (closed_) return {nullptr, net::ErrClosed()};
  auto conn = std::move(queue_.front());
  queue_.pop_front();
  return {std::move(conn), {}};
}

Error MemListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return net::ErrClosed();
  closed_ = true;
  cv_.notify_all();
  return {};
}

std::shared_ptr<const net::Addr> MemListener::Addr() const {
  static const auto* addr =
      new std::shared_ptr<const net::Addr>(std::make_shared<net::TCPAddr>("127.0.0.1", 1));
  return *addr;
}

}  // namespace quelt::fuzz
