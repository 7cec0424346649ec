#pragma once

// Work registered for the way out of the process, the first interrupt turned into a
// cancellation, and the hang-up signal turned into a reload.

#include <functional>
#include <memory>
#include <string>

#include "log/log.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace quelt::cleanup {

// One piece of clean-up work. A null error means success.
class Runable {
 public:
  virtual ~Runable() = default;
  virtual Error Run() = 0;
};

// A named list of clean-up entries: a handle, so copies share one group, and the
// default-constructed Group is absent. Safe for use from any number of threads; the lock guards
// only the list and is not held while entries run, so an entry may add to its own group.
class Group {
 public:
  Group() = default;
  explicit Group(std::string name);

  // True for a group made with a name, false for an absent one.
  explicit operator bool() const { return s_ != nullptr; }

  // Registers f. A null f panics with "Illegal nil function" (tested first); an absent group
  // panics with "Uninitialised Group".
  void Add(std::function<Error()> f);
  // Appends r; an absent group panics with "Uninitialised Group". r is not tested here: a null
  // r fails when the group runs.
  void AddRunable(std::shared_ptr<Runable> r);

  // Takes every entry out of the group and runs them on this thread, the last added first. Every
  // entry runs, whatever the others returned; an exception escaping an entry becomes the error
  // "Panic in Runable: <text>". Returns the first error in running order (the most recently
  // added entry that failed), or success; an absent group runs nothing and succeeds. Entries
  // added meanwhile wait for the next Run.
  Error Run();

  // The group's name; empty for an absent group.
  std::string String() const;

 private:
  struct state;
  std::shared_ptr<state> s_;
};

// The process-wide group named "Default", created on first use and never destroyed.
Group DefaultGroup();

// DefaultGroup().Add(f) and DefaultGroup().Run().
void Add(std::function<Error()> f);
Error Run();

// Turns the first SIGINT or SIGTERM into a call of cancel, then gives both signals their
// default actions back, so that a second one of either ends the process at once, as killed by
// that second signal. Returns at once; a detached watcher thread ("signal") waits for the
// signal, logs "Received interrupt signal" to lg when lg is present, restores the default
// actions and then calls cancel (when not null) on its own thread. Each call is a subscription
// of its own: one interrupt reaches every subscription waiting at that moment. More than 32
// waiting at once is a programming error (a panic).
void CancelOnSignal(CancelFunc cancel, std::shared_ptr<log::Interface> lg);

// From this call on, SIGHUP never ends the process: each one logs "Received hangup signal" to
// lg when present and then calls reload (when not null), on one detached watcher thread
// ("signal") shared by every registration, one registration after the other in the order they
// were made. reload must not throw; it runs again for a SIGHUP that arrives while it runs.
void OnHangup(std::function<void()> reload, std::shared_ptr<log::Interface> lg);

}  // namespace quelt::cleanup
