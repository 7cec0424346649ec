#include "platform/base/rw_mutex.h"

namespace quelt {

// readerCount_ counts the readers inside and the readers waiting. A writer subtracts kMaxReaders
// to announce itself, which makes the count negative, so every reader that comes later waits on
// readerSem_; the readers that were inside at that moment are moved to readerWait_, and the last
// of them to leave wakes the writer.

void RWMutex::lock_shared() {
  if (readerCount_.fetch_add(1) + 1 < 0) readerSem_.acquire();
}

bool RWMutex::try_lock_shared() {
  int c = readerCount_.load();
  while (c >= 0) {
    if (readerCount_.compare_exchange_weak(c, c + 1)) return true;
  }
  return false;
}

void RWMutex::unlock_shared() {
  if (readerCount_.fetch_sub(1) - 1 < 0) {
    // A writer is announced: this reader was inside when it came, or it would be waiting.
    if (readerWait_.fetch_sub(1) - 1 == 0) writerSem_.release();
  }
}

void RWMutex::lock() {
  writers_.lock();
  const int inside = readerCount_.fetch_sub(kMaxReaders);  // readers before us
  if (inside != 0 && readerWait_.fetch_add(inside) + inside != 0) {
    writerSem_.acquire();
  }
}

bool RWMutex::try_lock() {
  if (!writers_.try_lock()) return false;
  int expected = 0;
  if (!readerCount_.compare_exchange_strong(expected, -kMaxReaders)) {
    writers_.unlock();
    return false;
  }
  return true;
}

void RWMutex::unlock() {
  // The readers that came while this writer was announced are all waiting; let them in.
  const int waiting = readerCount_.fetch_add(kMaxReaders) + kMaxReaders;
  if (waiting > 0) readerSem_.release(waiting);
  writers_.unlock();
}

}  // namespace quelt
