#include "platform/base/context.h"

#include <algorithm>
#include <map>

#include "platform/base/clock.h"

namespace quelt {
namespace internal {
namespace {

// The functions this thread is running right now, innermost first, so that a function that
// stops its own registration does not wait for itself.
struct runFrame {
  const CallbackNode* node;
  const runFrame* outer;
};
thread_local const runFrame* tlsRunning = nullptr;

}  // namespace

void CallbackNode::Run() {
  int expected = kPending;
  if (!state_.compare_exchange_strong(expected, kRunningState, std::memory_order_acq_rel)) return;
  runFrame frame{this, tlsRunning};
  tlsRunning = &frame;
  fn_();
  fn_ = nullptr;  // what fn holds is released before a waiting Stop returns
  tlsRunning = frame.outer;
  state_.store(kDone, std::memory_order_release);
  state_.notify_all();
}

CallbackNode::StopResult CallbackNode::TryStop() {
  int expected = kPending;
  if (state_.compare_exchange_strong(expected, kStoppedState, std::memory_order_acq_rel)) {
    fn_ = nullptr;
    if (auto registry = registry_.lock()) registry->unlink(*this);
    return StopResult::kStopped;
  }
  return expected == kRunningState ? StopResult::kRunning : StopResult::kFinished;
}

void CallbackNode::WaitFinished() {
  for (int s = state_.load(std::memory_order_acquire); s == kRunningState;
       s = state_.load(std::memory_order_acquire)) {
    state_.wait(s, std::memory_order_acquire);
  }
}

bool CallbackNode::RunningHere() const {
  for (const runFrame* f = tlsRunning; f != nullptr; f = f->outer) {
    if (f->node == this) return true;
  }
  return false;
}

bool stopDroppingLock(CallbackNode& node, std::unique_lock<std::mutex>& lock) {
  if (node.TryStop() != CallbackNode::StopResult::kRunning || node.RunningHere()) return false;
  // The function is about to take this very mutex to wake us: let it, and wait until it is out,
  // because it refers to the waiter's mutex and condition variable.
  lock.unlock();
  node.WaitFinished();
  lock.lock();
  return true;
}

// The shared state of a cancellable context.
class ContextState final : public CallbackRegistry,
                           public std::enable_shared_from_this<ContextState> {
 public:
  ContextState(std::shared_ptr<ContextState> parent, Clock* clock,
               std::optional<SteadyTime> deadline)
      : parent_(std::move(parent)), clock_(clock), deadline_(deadline) {}

  ~ContextState() override {
    // Stopping can only find our own functions, which hold us weakly and do nothing now.
    if (parentNode_) (void)parentNode_->TryStop();
    if (timer_) (void)timer_->TryStop();
  }

  Error err() const {
    if (done_.load(std::memory_order_acquire)) return err_;
    if (deadline_ && clock_->SteadyNow() >= *deadline_) return DeadlineExceeded();
    return {};
  }

  Clock* clock() const { return clock_; }
  const std::optional<SteadyTime>& deadline() const { return deadline_; }

  // Registers with the parent so that its end ends us. A parent whose deadline is on another
  // clock than ours must tell us actively, through its timer.
  void attach() {
    if (!parent_) return;
    bool foreignDeadline = parent_->deadline_ && parent_->clock_ != clock_;
    std::weak_ptr<ContextState> weak = shared_from_this();
    auto node = parent_->add(
        [weak, parent = parent_.get()] {
          if (auto self = weak.lock()) self->cancel(parent->err());
        },
        foreignDeadline, false);
    if (!node) {
      cancel(parent_->err());
      return;
    }
    std::lock_guard<std::mutex> guard(mu_);
    parentNode_ = std::move(node);
  }

  // Adds fn to run when the context ends. When it has ended already: runs fn now and returns
  // its finished node if runIfDone, else returns null. armDeadline makes sure the deadline
  // timer runs fn at the deadline.
  std::shared_ptr<CallbackNode> add(std::function<void()> fn, bool armDeadline, bool runIfDone) {
    if (!done_.load(std::memory_order_acquire) && deadline_ && clock_->SteadyNow() >= *deadline_) {
      // Over by its deadline, though nobody has ended it yet. Ending it here would run every
      // other waiter's wake-up on this thread, which may hold one of their locks: only fn runs.
      if (!runIfDone) return nullptr;
      auto node = std::make_shared<CallbackNode>(std::move(fn), std::weak_ptr<CallbackRegistry>());
      node->Run();
      return node;
    }
    auto node = std::make_shared<CallbackNode>(std::move(fn), weak_from_this());
    bool linked = false, arm = false;
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        linked = true;
        node->key = nextKey_++;
        node->linked = true;
        callbacks_.emplace(node->key, node);
        arm = armDeadline && deadline_ && !timerArmed_;
        if (arm) timerArmed_ = true;
      }
    }
    if (!linked) {
      if (!runIfDone) return nullptr;
      node->Run();
      return node;
    }
    if (arm) armTimer();
    return node;
  }

  void cancel(Error err) {
    // A deadline that has passed was the first cause, whoever notices it.
    if (deadline_ && clock_->SteadyNow() >= *deadline_) err = DeadlineExceeded();
    std::map<uint64_t, std::shared_ptr<CallbackNode>> callbacks;
    std::shared_ptr<CallbackNode> parentNode, timer;
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      err_ = std::move(err);
      done_.store(true, std::memory_order_release);
      callbacks.swap(callbacks_);
      for (auto& [key, node] : callbacks) node->linked = false;
      parentNode = std::move(parentNode_);
      timer = std::move(timer_);
    }
    // No need to wait for either: they hold us weakly and find us done.
    if (parentNode) (void)parentNode->TryStop();
    if (timer) (void)timer->TryStop();
    for (auto& [key, node] : callbacks) node->Run();
  }

  void unlink(CallbackNode& node) override {
    std::lock_guard<std::mutex> guard(mu_);
    if (!node.linked) return;
    node.linked = false;
    callbacks_.erase(node.key);
  }

 private:
  void armTimer() {
    std::weak_ptr<ContextState> weak = weak_from_this();
    auto expire = [weak] {
      if (auto self = weak.lock()) self->cancel(DeadlineExceeded());
    };
    std::shared_ptr<CallbackNode> node = clock_->AfterFunc(*deadline_, std::move(expire)).Release();
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (!done_.load(std::memory_order_relaxed)) {
        timer_ = std::move(node);
        return;
      }
    }
    (void)node->TryStop();
  }

  const std::shared_ptr<ContextState> parent_;
  Clock* const clock_;  // the clock of deadline_; null without a deadline
  const std::optional<SteadyTime> deadline_;

  std::atomic<bool> done_{false};
  Error err_;  // written once, before done_ is set

  std::mutex mu_;
  // Guarded by mu_.
  std::map<uint64_t, std::shared_ptr<CallbackNode>> callbacks_;
  uint64_t nextKey_ = 0;
  std::shared_ptr<CallbackNode> parentNode_;
  std::shared_ptr<CallbackNode> timer_;
  bool timerArmed_ = false;
};

}  // namespace internal

using internal::CallbackNode;
using internal::CallbackRegistry;
using internal::ContextState;

const Error& Canceled() {
  static const Error* err = new Error(errors::Sentinel("context canceled"));
  return *err;
}

const Error& DeadlineExceeded() {
  static const Error* err = new Error(errors::Sentinel("context deadline exceeded"));
  return *err;
}

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& other) noexcept {
  if (this != &other) {
    (void)Stop();
    node_ = std::move(other.node_);
  }
  return *this;
}

bool CallbackRegistration::Stop() {
  if (!node_) return false;
  std::shared_ptr<CallbackNode> node = std::move(node_);
  switch (node->TryStop()) {
    case CallbackNode::StopResult::kStopped:
      return true;
    case CallbackNode::StopResult::kRunning:
      if (!node->RunningHere()) node->WaitFinished();
      return false;
    case CallbackNode::StopResult::kFinished:
      break;
  }
  return false;
}

Context Background() { return Context(); }

Error Context::Err() const { return state_ ? state_->err() : Error(); }

std::optional<SteadyTime> Context::Deadline() const {
  return state_ ? state_->deadline() : std::nullopt;
}

Clock& Context::DeadlineClock() const {
  return state_ && state_->clock() ? *state_->clock() : RealClock();
}

CallbackRegistration Context::AfterDone(std::function<void()> fn) const {
  if (!state_) {
    // The background context never ends: a registration that can only be stopped.
    return CallbackRegistration(
        std::make_shared<CallbackNode>(nullptr, std::weak_ptr<CallbackRegistry>()));
  }
  return CallbackRegistration(state_->add(std::move(fn), true, true));
}

namespace {

std::pair<Context, CancelFunc> newChild(const Context& parent, Clock* clock,
                                        std::optional<SteadyTime> deadline) {
  const auto& p = parent.State();
  if (p && p->deadline()) {
    if (!deadline) {
      clock = p->clock();
      deadline = p->deadline();
    } else if (p->clock() == clock && *p->deadline() < *deadline) {
      deadline = p->deadline();
    }
  }
  auto state = std::make_shared<ContextState>(p, deadline ? clock : nullptr, deadline);
  state->attach();
  return {Context(state), [state] { state->cancel(Canceled()); }};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return newChild(parent, nullptr, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  return newChild(parent, &RealClock(), deadline);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock,
                                            SteadyTime deadline) {
  return newChild(parent, &clock, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithTimeout(parent, RealClock(), timeout);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration timeout) {
  return newChild(parent, &clock, AddDuration(clock.SteadyNow(), timeout));
}

namespace internal {

WaitOutcome waitCore(const Context& ctx, std::unique_lock<std::mutex>& lock,
                     std::condition_variable& cv, bool (*pred)(void*), void* predArg, Clock* clock,
                     SteadyTime until) {
  if (pred(predArg)) return WaitOutcome::kReady;
  ContextState* s = ctx.State().get();
  if (s && s->err()) return WaitOutcome::kDone;
  if (clock && clock->SteadyNow() >= until) return WaitOutcome::kTimeout;

  // One clock to wait on. When the context's deadline is on another clock than ours, its timer
  // cancels the context at the deadline, which the wake-up below sees.
  Clock* waitClock = nullptr;
  SteadyTime waitUntil;
  bool armDeadline = false;
  if (s && s->deadline()) {
    waitClock = s->clock();
    waitUntil = *s->deadline();
  }
  if (clock) {
    if (waitClock == nullptr) {
      waitClock = clock;
      waitUntil = until;
    } else if (waitClock == clock) {
      waitUntil = std::min(waitUntil, until);
    } else {
      armDeadline = true;
      waitClock = clock;
      waitUntil = until;
    }
  }

  std::shared_ptr<CallbackNode> wake;
  if (s) {
    std::mutex* mu = lock.mutex();
    wake = s->add(
        [mu, &cv] {
          std::lock_guard<std::mutex> guard(*mu);
          cv.notify_all();
        },
        armDeadline, false);
    if (!wake) return WaitOutcome::kDone;
  }

  WaitOutcome out;
  for (;;) {
    if (pred(predArg)) {
      out = WaitOutcome::kReady;
      break;
    }
    if (s && s->err()) {
      out = WaitOutcome::kDone;
      break;
    }
    if (clock && clock->SteadyNow() >= until) {
      out = WaitOutcome::kTimeout;
      break;
    }
    if (waitClock) {
      waitClock->WaitUntil(lock, cv, waitUntil);
    } else {
      cv.wait(lock);
    }
  }
  if (wake && stopDroppingLock(*wake, lock)) {
    // The wake-up ran, so the context has ended, and the lock was let go meanwhile.
    return pred(predArg) ? WaitOutcome::kReady : WaitOutcome::kDone;
  }
  return out;
}

}  // namespace internal
}  // namespace quelt
