#pragma once

// RWMutex: a reader-writer lock that prefers writers. Once a writer waits, readers that arrive
// after it wait behind it, so a writer gets in under steady reader traffic (std::shared_mutex on
// glibc prefers readers, and a writer there may wait for as long as readers overlap). Readers
// that came while a writer held the lock go in before the next writer, so readers do not starve
// either.
//
// Meets the Lockable and SharedLockable requirements: use it with std::unique_lock,
// std::lock_guard and std::shared_lock. Not recursive: a thread that holds it in either mode must
// not lock it again. Safe from any number of threads; non-copyable, non-movable.

#include <atomic>
#include <mutex>
#include <semaphore>

namespace quelt {

class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  // Exclusive side: waits for the other writers, then announces itself (from then on new readers
  // wait) and waits until the readers inside have left.
  void lock();
  bool try_lock();
  void unlock();

  // Shared side: one atomic increment when no writer holds or waits for the lock; otherwise
  // waits until that writer has left.
  void lock_shared();
  // Fails while a writer holds the lock or waits for it.
  bool try_lock_shared();
  void unlock_shared();

 private:
  static constexpr int kMaxReaders = 1 << 30;

  std::mutex writers_;  // held by the writer that holds the lock or waits for the readers
  // Readers holding or waiting for the lock; kMaxReaders less while a writer is announced.
  std::atomic<int> readerCount_{0};
  // Readers the announced writer still waits for.
  std::atomic<int> readerWait_{0};
  std::counting_semaphore<> writerSem_{0};  // the last reader in front of a writer left
  std::counting_semaphore<> readerSem_{0};  // a writer left; one release per waiting reader
};

}  // namespace quelt
