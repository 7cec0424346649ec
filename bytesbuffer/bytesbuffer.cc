#include "bytesbuffer/bytesbuffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace quelt::bytesbuffer {
namespace {

struct pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Buffer>> idle;  // guarded by mu
};

pool& thePool() {
  static pool* const p = new pool();  // used by threads that outlive main; never destroyed
  return *p;
}

// One idle object per thread in front of the shared pool: the common take-and-give-back on one
// thread then touches no lock.
thread_local std::unique_ptr<Buffer> local;

}  // namespace

size_t Buffer::Read(std::span<char> p) {
  const size_t n = std::min(p.size(), Len());
  std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) Reset();
  return n;
}

std::unique_ptr<Buffer> New() {
  if (local) return std::move(local);
  pool& p = thePool();
  {
    std::lock_guard<std::mutex> guard(p.mu);
    if (!p.idle.empty()) {
      std::unique_ptr<Buffer> b = std::move(p.idle.back());
      p.idle.pop_back();
      return b;
    }
  }
  return std::make_unique<Buffer>();
}

void Reuse(std::unique_ptr<Buffer> b) {
  if (!b || b->Cap() > kMaxPooledCapacity) return;
  b->Reset();
  if (!local) {
    local = std::move(b);
    return;
  }
  pool& p = thePool();
  std::lock_guard<std::mutex> guard(p.mu);
  if (p.idle.size() < kMaxPooled) p.idle.push_back(std::move(b));
}

}  // namespace quelt::bytesbuffer
