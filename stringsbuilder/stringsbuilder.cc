#include "stringsbuilder/stringsbuilder.h"

#include <mutex>
#include <vector>

namespace quelt::stringsbuilder {
namespace {

struct pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Builder>> idle;  // guarded by mu
};

pool& thePool() {
  static pool* const p = new pool();  // used by threads that outlive main; never destroyed
  return *p;
}

// One idle object per thread in front of the shared pool: the common take-and-give-back on one
// thread then touches no lock.
thread_local std::unique_ptr<Builder> local;

}  // namespace

std::unique_ptr<Builder> New() {
  if (local) return std::move(local);
  pool& p = thePool();
  {
    std::lock_guard<std::mutex> guard(p.mu);
    if (!p.idle.empty()) {
      std::unique_ptr<Builder> b = std::move(p.idle.back());
      p.idle.pop_back();
      return b;
    }
  }
  return std::make_unique<Builder>();
}

void Reuse(std::unique_ptr<Builder> b) {
  if (!b) return;
  b->Reset();
  if (!local) {
    local = std::move(b);
    return;
  }
  pool& p = thePool();
  std::lock_guard<std::mutex> guard(p.mu);
  if (p.idle.size() < kMaxPooled) p.idle.push_back(std::move(b));
}

}  // namespace quelt::stringsbuilder
