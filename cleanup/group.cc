/*
 * Keeps clean-up entries in shared state behind a handle and runs them newest first. Add wraps a
 * function as a Runable and goes through AddRunable. Run takes the list under the lock, then works
 * through it unlocked, turning whatever escapes an entry into an error so that the rest still run.
 */
#include <mutex>
#include <vector>

#include "cleanup/cleanup.h"
#include "platform/base/fmt.h"

namespace quelt::cleanup {
namespace {

class funcRunable final : public Runable {
 public:
  explicit funcRunable(std::function<Error()> f) : f_(std::move(f)) {}
  Error Run() override { return f_(); }

 private:
  const std::function<Error()> f_;
};

Error runContained(Runable* r) {
  try {
    // Raised inside the try, so a null entry ends as an ordinary error and does not stop the
    // others.
    if (!r) Panic("runtime error: invalid memory address or nil pointer dereference");
    return r->Run();
  } catch (...) {
    return Errorf("Panic in Runable: %s", CurrentExceptionText());
  }
}

}  // namespace

struct Group::state {
  explicit state(std::string n) : name(std::move(n)) {}

  const std::string name;

  std::mutex m;
  // Guarded by m. Empty and without storage until the first addition and after each Run.
  std::vector<std::shared_ptr<Runable>> fs;
};

Group::Group(std::string name) : s_(std::make_shared<state>(std::move(name))) {}

void Group::Add(std::function<Error()> f) {
  if (!f) Panic("Illegal nil function");
  AddRunable(std::make_shared<funcRunable>(std::move(f)));
}

void Group::AddRunable(std::shared_ptr<Runable> r) {
  if (!s_) Panic("Uninitialised Group");
  std::lock_guard lock(s_->m);
  // One allocation covers the first five entries; beyond that the vector grows by itself.
  if (s_->fs.capacity() == 0) s_->fs.reserve(5);
  s_->fs.push_back(std::move(r));
}

Error Group::Run() {
  if (!s_) return {};
  std::vector<std::shared_ptr<Runable>> taken;
  {
    std::lock_guard lock(s_->m);
    // The swap holds the lock only briefly, and the group's references to the entries are dropped
    // when Run returns, outside the lock.
    taken.swap(s_->fs);
  }
  Error first;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    Error err = runContained(it->get());
    if (err && !first) first = err;
  }
  return first;
}

std::string Group::String() const { return s_ ? s_->name : std::string(); }

Group DefaultGroup() {
  static auto* g = new Group("Default");  // never destroyed: the way out runs it last
  return *g;
}

void Add(std::function<Error()> f) { DefaultGroup().Add(std::move(f)); }

Error Run() { return DefaultGroup().Run(); }

}  // namespace quelt::cleanup
