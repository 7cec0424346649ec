/*
 * Sets up process-wide state, ends the process and starts small-stack threads. Init fills one
 * record that Args, RawArgc and RawArgv read without a lock, so it has to finish before other
 * threads use them. Thread starts pass through tryStartThread, which hands a heap-allocated record
 * to threadMain; startThread turns its error into a panic for Thread and Go, while TryGo returns
 * it. A Thread is responsible for its handle until Join, Detach or a move clears joinable_.
 */
#include "platform/base/process.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

#include "platform/base/error.h"
#include "platform/base/fmt.h"

namespace quelt {
namespace {

constexpr size_t kThreadStack = 256 * 1024;

struct processArgs {
  int argc = 0;
  char** argv = nullptr;
  std::vector<std::string> args;
};

processArgs& state() {
  static auto* s = new processArgs;  // never destroyed: threads may outlive main
  return *s;
}

// An exception that nobody caught: Go prints "panic: <message>" and exits with status 2.
[[noreturn]] void onTerminate() {
  // Kept when terminate is called with no exception in flight, for example when a joinable Thread
  // is destroyed.
  std::string text = "unknown panic";
  if (std::current_exception()) text = CurrentExceptionText();
  // _exit does not flush stdio buffers, so output printed before the panic would be lost without
  // this.
  std::fflush(stdout);
  std::string line = "panic: " + text + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(2);
}

struct threadStart {
  std::function<void()> fn;
  char name[16] = {};
};

void* threadMain(void* arg) {
  std::unique_ptr<threadStart> start(static_cast<threadStart*>(arg));
  if (start->name[0] != '\0') (void)pthread_setname_np(pthread_self(), start->name);
  start->fn();
  return nullptr;
}

// The thread, or the pthread_create error code.
Result<pthread_t> tryStartThread(std::string_view name, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  auto start = std::make_unique<threadStart>();
  start->fn = std::move(fn);
  // copy adds no terminator; the last byte of the zeroed array serves as one, so a 20-byte name
  // keeps its first 15 bytes.
  name.copy(start->name, std::min(name.size(), sizeof(start->name) - 1));
  pthread_t t{};
  // The record stays owned here until creation succeeds. On failure the unique_ptr frees it with
  // fn unrun; on success threadMain owns it, and release below prevents a double delete.
  const int rc = pthread_create(&t, &attr, threadMain, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return {t, Errorf("unable to start a thread: %s", std::strerror(rc))};
  (void)start.release();
  return {t, {}};
}

pthread_t startThread(std::string_view name, std::function<void()> fn) {
  auto [t, err] = tryStartThread(name, std::move(fn));
  if (err) Panic("unable to start a thread");
  return t;
}

}  // namespace

void Init(int argc, char** argv) {
  auto& s = state();
  s.argc = argc;
  s.argv = argv;
  // Copies the strings, so overwriting the memory behind RawArgv later leaves Args unchanged.
  s.args.assign(argv, argv + argc);
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(onTerminate);
  // Every connection holds descriptors; as Go does at start, raise the soft limit to the hard
  // one so a busy server is not capped at the usual 1024.
  if (struct rlimit lim; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    // Raising the soft limit as far as the hard one needs no privilege; if the call fails, startup
    // goes on with the old limit.
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

const std::vector<std::string>& Args() { return state().args; }
int RawArgc() { return state().argc; }
char** RawArgv() { return state().argv; }

void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

Thread::Thread(std::function<void()> fn) : Thread({}, std::move(fn)) {}

Thread::Thread(std::string_view name, std::function<void()> fn)
    : handle_(startThread(name, std::move(fn))), joinable_(true) {}

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Overwriting the handle would lose a thread that nobody could then join or detach.
    if (joinable_) std::terminate();
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) std::terminate();  // as std::thread: a thread must be joined or detached
}

void Thread::Join() {
  if (!joinable_) Panic("Thread::Join of a thread that is not joinable");
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  // Makes a second Join or a later Detach panic instead of passing on a handle that is no longer
  // valid.
  joinable_ = false;
}

void Thread::Detach() {
  if (!joinable_) Panic("Thread::Detach of a thread that is not joinable");
  pthread_detach(static_cast<pthread_t>(handle_));
  joinable_ = false;
}

void Go(std::function<void()> fn) { Go({}, std::move(fn)); }

void Go(std::string_view name, std::function<void()> fn) {
  pthread_detach(startThread(name, std::move(fn)));
}

Error TryGo(std::string_view name, std::function<void()> fn) {
  auto [t, err] = tryStartThread(name, std::move(fn));
  if (err) return err;
  pthread_detach(t);
  return {};
}

void SetThreadName(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, std::min(name.size(), sizeof(buf) - 1));
  (void)pthread_setname_np(pthread_self(), buf);
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace quelt
