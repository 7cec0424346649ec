// The main of every test program: the process Init first, as in every main of the project, and
// Exit at the end, as the daemon's main ends: threads that live as long as the process (a
// connection's worker still winding down, say) never see the statics destroyed under them.
#include <gtest/gtest.h>

#include "platform/base/process.h"

// Present only in sanitized builds: the leak check that a normal exit would run.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer's own name
extern "C" void __lsan_do_leak_check() __attribute__((weak));

int main(int argc, char** argv) {
  quelt::Init(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  if (__lsan_do_leak_check) __lsan_do_leak_check();
  quelt::Exit(status);
}
