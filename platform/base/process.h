#pragma once

// Process start and end, and threads.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace quelt {

// The work done at program start; the first call of every main (test mains too). It keeps the
// arguments, ignores SIGPIPE (sockets report EPIPE instead), raises the soft limit of open files
// to the hard one and makes an uncaught Panic print
// "panic: <message>" on standard error and end the process with status 2.
void Init(int argc, char** argv);

// The arguments given to Init (empty before Init).
const std::vector<std::string>& Args();
// The process's own argument memory, for overwriting a secret in place (nullptr before Init).
int RawArgc();
char** RawArgv();

// Ends the process with status as Go's os.Exit does: flushes standard output and error, then
// _exit, without running destructors or waiting for threads that live as long as the process.
[[noreturn]] void Exit(int status);

// A thread with a small stack (256 KiB). Join or Detach it before it is destroyed (as with
// std::thread, destroying a joinable Thread terminates the process). Non-copyable, movable.
// A name (at most 15 bytes are kept) is what top -H, ps -L and profilers show for it. Starting
// panics with "unable to start a thread" when the system refuses one.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::function<void()> fn);
  Thread(std::string_view name, std::function<void()> fn);
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool Joinable() const { return joinable_; }
  void Join();
  void Detach();

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool joinable_ = false;
};

// Starts fn on a detached small-stack thread (a goroutine); panics as Thread does.
void Go(std::function<void()> fn);
void Go(std::string_view name, std::function<void()> fn);
// As Go, but a thread the system refuses (too many threads, no memory for a stack) is the error
// "unable to start a thread: <reason>" instead of a panic, and fn is destroyed unrun.
[[nodiscard]] Error TryGo(std::string_view name, std::function<void()> fn);

// Names the calling thread (at most 15 bytes are kept).
void SetThreadName(std::string_view name);

// Gives the free pages the allocator holds back to the system (glibc's malloc_trim: every
// arena, not only the top of each heap). Takes each arena's lock in turn while it walks that
// arena's free blocks: for after a burst of short-lived allocations, not for a hot path.
void ReleaseFreeMemory();

}  // namespace quelt
