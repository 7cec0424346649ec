#pragma once

// Waiting until another thread of the test is blocked in a call, instead of sleeping and hoping
// it got there: the net package's blocking calls (Read, Write, Accept, Dial) wait in ppoll, and
// /proc says which system call a thread sits in.

#include <sys/types.h>

#include <chrono>

namespace quelt::testnet {

// The calling thread's kernel thread id.
pid_t ThreadID();

// Waits until thread tid of this process sits in ppoll or poll. False when it has not within
// limit (a test then fails rather than hangs).
bool WaitUntilPolling(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quelt::testnet
