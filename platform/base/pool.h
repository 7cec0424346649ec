#pragma once
// A process-wide pool of reusable objects.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace quelt {

// Idle objects of type T for reuse: one per thread in front of a shared list of at most
// kMaxShared, so that the common take-and-give-back on one thread touches no lock. Get hands out
// an idle object or a new, default-constructed one; Put takes back an object the caller has
// emptied. Safe from any thread; the shared list is never destroyed (threads that outlive main
// may still use it). Each T gets its own pool; Tag separates two pools of the same T.
template <class T, size_t kMaxShared, class Tag = void>
class Pool {
 public:
  static std::unique_ptr<T> Get() {
    std::unique_ptr<T>& local = localSlot();
    if (local) return std::move(local);
    shared& s = sharedList();
    {
      std::lock_guard<std::mutex> guard(s.mu);
      if (!s.idle.empty()) {
        std::unique_ptr<T> x = std::move(s.idle.back());
        s.idle.pop_back();
        return x;
      }
    }
    return std::make_unique<T>();
  }

  static void Put(std::unique_ptr<T> x) {
    if (!x) return;
    std::unique_ptr<T>& local = localSlot();
    if (!local) {
      local = std::move(x);
      return;
    }
    shared& s = sharedList();
    std::lock_guard<std::mutex> guard(s.mu);
    if (s.idle.size() < kMaxShared) s.idle.push_back(std::move(x));
  }

 private:
  struct shared {
    std::mutex mu;
    std::vector<std::unique_ptr<T>> idle;  // guarded by mu
  };
  static shared& sharedList() {
    static shared* const s = new shared();
    return *s;
  }
  static std::unique_ptr<T>& localSlot() {
    thread_local std::unique_ptr<T> local;
    return local;
  }
};

}  // namespace quelt
