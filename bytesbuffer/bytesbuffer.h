#pragma once

// A process-wide pool of growable byte buffers, so that formatting does not allocate a fresh
// buffer each time. New and Reuse are safe from any number of threads; a Buffer taken with New
// belongs to the taker until it is handed back with Reuse.
//
// The pool is bounded: it keeps one idle buffer per thread and at most kMaxPooled more shared
// between threads, and none whose storage grew beyond kMaxPooledCapacity bytes (one huge
// message must not pin its storage for good).

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quelt::bytesbuffer {

inline constexpr size_t kMaxPooled = 64;
inline constexpr size_t kMaxPooledCapacity = 64 * 1024;

// A byte buffer with a read position: writes append at the end, reads consume from the front.
// Not thread-safe (one owner at a time).
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void Write(std::string_view p) { data_.append(p); }
  void WriteByte(char c) { data_.push_back(c); }
  // Reads up to p.size() unread bytes into p; the number read (0 once everything was read).
  size_t Read(std::span<char> p);

  // The unread bytes; valid until the next change of the buffer.
  std::string_view Bytes() const { return std::string_view(data_).substr(off_); }
  // A copy of the unread bytes.
  std::string String() const { return std::string(Bytes()); }
  size_t Len() const { return data_.size() - off_; }
  size_t Cap() const { return data_.capacity(); }
  // Room for at least n more bytes without another allocation.
  void Grow(size_t n) { data_.reserve(data_.size() + n); }
  // Keeps the first n unread bytes (n <= Len()).
  void Truncate(size_t n) { data_.resize(off_ + n); }
  // Empties the buffer: length and read position to zero, storage kept.
  void Reset() {
    data_.clear();
    off_ = 0;
  }

 private:
  std::string data_;
  size_t off_ = 0;  // the read position in data_
};

// An empty buffer, from the pool when it holds one.
std::unique_ptr<Buffer> New();
// Resets b and puts it back into the pool (or frees it when the pool keeps no more). Null is
// ignored.
void Reuse(std::unique_ptr<Buffer> b);

}  // namespace quelt::bytesbuffer
