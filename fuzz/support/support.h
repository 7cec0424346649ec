#pragma once

// What every fuzz target shares: the process set-up, the check that turns a broken promise into
// a crash libFuzzer keeps, and in-memory connections and listeners that feed a protocol the fuzz
// input as if a peer had sent it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/net/net.h"

namespace quelt::fuzz {

// The process Init, as at the top of every main; for LLVMFuzzerInitialize.
void Setup(int* argc, char*** argv);

// Aborts with what when ok is false: libFuzzer keeps the input that did it.
void Check(bool ok, std::string_view what);

// Runs body and aborts on an exception escaping it (a Panic included): no parser may throw at
// its caller for any input.
void Guarded(const std::function<void()>& body);

// The fuzz input as bytes.
inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A connection whose peer sends input and then closes its side: Read gives input in pieces of
// at most chunk bytes (so that parsers meet every split of their input), then ErrEOF(). Writes
// are kept (Written) and may be observed. Deadlines are accepted and never fire: nothing here
// blocks. Close is idempotent and can be waited for. Safe from any thread.
class MemConn final : public net::Conn {
 public:
  MemConn(std::string input, size_t chunk);

  // Called with each write's bytes before Read goes on (under no lock of this conn).
  void OnWrite(std::function<void(std::string_view)> fn) { onWrite_ = std::move(fn); }

  // Replaces the input still unread (from inside OnWrite: the peer answers what it was sent).
  void SetInput(std::string input);
  // Puts bytes back before the input still unread: what a reader took past what it used.
  void Unread(std::string_view bytes);

  std::string Written() const;
  // Blocks until Close was called.
  void WaitClosed();

  // net::Conn
  Result<size_t> Read(std::span<char> buf) override;
  Result<size_t> Write(std::span<const char> buf) override;
  Error Close() override;
  std::shared_ptr<const net::Addr> LocalAddr() const override;
  std::shared_ptr<const net::Addr> RemoteAddr() const override;
  Error SetDeadline(std::optional<SteadyTime>) override { return {}; }
  Error SetReadDeadline(std::optional<SteadyTime>) override { return {}; }
  Error SetWriteDeadline(std::optional<SteadyTime>) override { return {}; }

 private:
  const size_t chunk_;
  std::function<void(std::string_view)> onWrite_;

  mutable std::mutex mu_;
  std::condition_variable closedCv_;
  // Guarded by mu_.
  std::string input_;
  size_t pos_ = 0;
  std::string written_;
  bool closed_ = false;
};

// A listener handing out the connections pushed into it, in order; Accept blocks until one is
// pushed or the listener is closed.
class MemListener final : public net::Listener {
 public:
  void Push(std::shared_ptr<net::Conn> conn);

  // net::Listener
  Result<std::shared_ptr<net::Conn>> Accept() override;
  Error Close() override;
  std::shared_ptr<const net::Addr> Addr() const override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::deque<std::shared_ptr<net::Conn>> queue_;
  bool closed_ = false;
};

}  // namespace quelt::fuzz
