#pragma once

// Lock annotations that clang's -Wthread-safety checks at compile time, and a mutex that carries
// them (libstdc++'s std::mutex carries none, so the analysis cannot see it). With GCC the macros
// expand to nothing and Mutex is a std::mutex.
//
//   Mutex m_;
//   int64_t bytes_ QUELT_GUARDED_BY(m_) = 0;
//   void handOverLocked() QUELT_REQUIRES(m_);
//
//   MutexLock lock(m_);                       // held until the end of the scope
//   WaitFor(ctx, lock.native(), cv_, [&] {    // a predicate runs with the lock held, which
//     m_.AssertHeld();                        // the analysis cannot see through the call
//     return bytes_ > 0;
//   });
//
// Code that lets the lock go for a while (I/O under a held lock is not allowed) does so in a
// MutexUnlock scope, or with MutexLock's Unlock and Lock; the analysis then refuses guarded
// members in between.

#include <mutex>

#if defined(__clang__)
#define QUELT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUELT_THREAD_ANNOTATION(x)
#endif

#define QUELT_CAPABILITY(x) QUELT_THREAD_ANNOTATION(capability(x))
#define QUELT_SCOPED_CAPABILITY QUELT_THREAD_ANNOTATION(scoped_lockable)
#define QUELT_GUARDED_BY(x) QUELT_THREAD_ANNOTATION(guarded_by(x))
#define QUELT_PT_GUARDED_BY(x) QUELT_THREAD_ANNOTATION(pt_guarded_by(x))
#define QUELT_REQUIRES(...) QUELT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUELT_EXCLUDES(...) QUELT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QUELT_ACQUIRE(...) QUELT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUELT_RELEASE(...) QUELT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUELT_TRY_ACQUIRE(...) QUELT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QUELT_ASSERT_CAPABILITY(x) QUELT_THREAD_ANNOTATION(assert_capability(x))
#define QUELT_RETURN_CAPABILITY(x) QUELT_THREAD_ANNOTATION(lock_returned(x))
#define QUELT_NO_THREAD_SAFETY_ANALYSIS QUELT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quelt {

// A std::mutex the analysis knows. Meets the Lockable requirements; not recursive.
class QUELT_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QUELT_ACQUIRE() { m_.lock(); }
  bool try_lock() QUELT_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() QUELT_RELEASE() { m_.unlock(); }

  // Tells the analysis that the calling thread holds the lock (no check at run time): for code
  // that runs under it where the analysis cannot follow, such as a wait's predicate.
  void AssertHeld() const QUELT_ASSERT_CAPABILITY(this) {}

  // The std::mutex itself, for std::unique_lock and std::condition_variable.
  std::mutex& native() QUELT_RETURN_CAPABILITY(this) { return m_; }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope, through a std::unique_lock that condition variables and WaitFor
// take (native()); Unlock and Lock release and take it again in between.
class QUELT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QUELT_ACQUIRE(m) : lock_(m.native()) {}
  ~MutexLock() QUELT_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() QUELT_RELEASE() { lock_.unlock(); }
  void Lock() QUELT_ACQUIRE() { lock_.lock(); }

  // Held again whenever a wait on it returns.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Releases a held Mutex for its scope and takes it again at its end (an exception too), or at
// Relock if that comes first: for the I/O that a function called with the lock held does
// without it.
class QUELT_SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& m) QUELT_RELEASE(m) : m_(m) { m_.unlock(); }
  ~MutexUnlock() QUELT_RELEASE() {
    if (!relocked_) m_.lock();
  }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

  void Relock() QUELT_RELEASE() {
    m_.lock();
    relocked_ = true;
  }

 private:
  Mutex& m_;
  bool relocked_ = false;
};

}  // namespace quelt
