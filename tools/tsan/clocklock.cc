// Linked into every program and test of a ThreadSanitizer build (QUELT_TSAN), nowhere else.
//
// The TSan runtimes of GCC 12 and clang 14 do not intercept pthread_mutex_clocklock, which
// libstdc++'s std::timed_mutex::try_lock_until calls for a steady-clock deadline: TSan then
// never sees the lock taken, reports "unlock of an unlocked mutex" at its unlock and races on
// everything the mutex guards. This definition takes the place of glibc's in the program,
// tells TSan about the lock and calls glibc's.

#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock,
                                       const struct timespec* abstime) {
  using fn = int (*)(pthread_mutex_t*, clockid_t, const struct timespec*);
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pthread_mutex_clocklock"));
  __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
  const int r = real(m, clock, abstime);
  __tsan_mutex_post_lock(m, r == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
  return r;
}
