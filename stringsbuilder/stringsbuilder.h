#pragma once

// A process-wide pool of text builders. New and Reuse are safe from any number of threads; a
// Builder taken with New belongs to the taker until it is handed back with Reuse. Reuse drops
// the builder's storage, since the text built last was handed over to its result; the pool
// saves the builder itself. Bounded: one idle builder per thread and at most kMaxPooled more
// shared between threads are kept.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quelt::stringsbuilder {

inline constexpr size_t kMaxPooled = 64;

// Builds a text by appending. Not thread-safe (one owner at a time).
class Builder {
 public:
  Builder() = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  void WriteString(std::string_view s) { s_.append(s); }
  void WriteByte(char c) { s_.push_back(c); }
  size_t Len() const { return s_.size(); }
  size_t Cap() const { return s_.capacity(); }
  void Grow(size_t n) { s_.reserve(s_.size() + n); }
  // The text so far, without copying; valid until the next change of the builder.
  std::string_view View() const { return s_; }
  // Hands the text over, leaving the builder empty.
  std::string String() { return std::exchange(s_, std::string()); }
  // Empties the builder and drops its storage.
  void Reset() { std::string().swap(s_); }

 private:
  std::string s_;
};

// An empty builder, from the pool when it holds one.
std::unique_ptr<Builder> New();
// Resets b and puts it back into the pool (or frees it when the pool keeps no more). Null is
// ignored.
void Reuse(std::unique_ptr<Builder> b);

}  // namespace quelt::stringsbuilder
