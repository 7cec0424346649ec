#pragma once

// Chan<T>: a bounded FIFO queue between threads with close, in the manner of a buffered channel.
// A Chan is a copyable handle: copies share one queue. Every operation is safe from any number
// of threads. The queue's lock is held only for bookkeeping and T's move constructor and
// assignment, never while waiting or running other code.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace quelt {

// The error of a send on a closed channel, "send on closed channel". Compare by identity.
inline const Error& ErrClosed() {
  static const Error* err = new Error(errors::New("send on closed channel"));
  return *err;
}

// The error of TryRecv when nothing is ready, "channel operation would block". Compare by
// identity.
inline const Error& ErrWouldBlock() {
  static const Error* err = new Error(errors::New("channel operation would block"));
  return *err;
}

// What a receive gives: a value; or no value and no error when the channel is closed and
// drained; or no value and an error (the context's, or ErrWouldBlock() from TryRecv).
template <class T>
struct RecvResult {
  std::optional<T> value;
  Error err;
};

template <class T>
class Chan {
 public:
  // capacity 0 makes a rendezvous channel: a value passes only when a sender and a receiver
  // meet.
  explicit Chan(size_t capacity) : s_(std::make_shared<state>(capacity)) {}

  // Enqueues v without waiting. False when the channel is closed, full, or (capacity 0) when no
  // receiver is waiting right now; v is then dropped.
  bool TrySend(T v) {
    state& s = *s_;
    std::lock_guard<std::mutex> guard(s.mu);
    if (s.closed) return false;
    if (s.capacity == 0 ? s.waitingReceivers <= s.items.size() : s.items.size() >= s.capacity) {
      return false;
    }
    s.items.emplace_back(s.nextId++, std::move(v));
    s.recvReady.notify_one();
    return true;
  }

  // Enqueues v, waiting for room (capacity 0: until a receiver has taken v). Returns ErrClosed()
  // when the channel is or becomes closed first, and ctx.Err() when ctx ends first; in both
  // cases v was not delivered.
  Error Send(const Context& ctx, T v) {
    state& s = *s_;
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.closed) return ErrClosed();
    if (s.capacity > 0) {
      Error err =
          WaitFor(ctx, lock, s.sendReady, [&] { return s.closed || s.items.size() < s.capacity; });
      if (s.closed) return ErrClosed();
      if (err) return err;
      s.items.emplace_back(s.nextId++, std::move(v));
      s.recvReady.notify_one();
      return {};
    }
    const uint64_t id = s.nextId++;
    s.items.emplace_back(id, std::move(v));
    s.recvReady.notify_one();
    Error err = WaitFor(ctx, lock, s.sendReady, [&] { return s.closed || s.lastTaken >= id; });
    if (s.lastTaken >= id) return {};
    // Not taken: withdraw the offer. Receivers take from the front, so it is still queued.
    std::optional<T> withdrawn;
    for (auto it = s.items.begin(); it != s.items.end(); ++it) {
      if (it->first == id) {
        withdrawn.emplace(std::move(it->second));
        s.items.erase(it);
        break;
      }
    }
    bool closed = s.closed;
    lock.unlock();
    return closed ? ErrClosed() : err;
  }

  // The next value, waiting for one; no value once the channel is closed and drained; or
  // ctx.Err() when ctx ends first.
  RecvResult<T> Recv(const Context& ctx) {
    state& s = *s_;
    std::unique_lock<std::mutex> lock(s.mu);
    ++s.waitingReceivers;
    Error err = WaitFor(ctx, lock, s.recvReady, [&] { return s.closed || !s.items.empty(); });
    --s.waitingReceivers;
    if (!s.items.empty()) return {takeLocked(s), {}};
    if (s.closed) return {};
    return {std::nullopt, err};
  }

  // The next value if one is ready (for capacity 0: a sender is waiting); else no value and no
  // error when closed and drained, or ErrWouldBlock().
  RecvResult<T> TryRecv() {
    state& s = *s_;
    std::lock_guard<std::mutex> guard(s.mu);
    if (!s.items.empty()) return {takeLocked(s), {}};
    if (s.closed) return {};
    return {std::nullopt, ErrWouldBlock()};
  }

  // Closes the channel: receivers still get what is queued, then see it closed; waiting senders
  // fail with ErrClosed(). Idempotent.
  void Close() {
    state& s = *s_;
    std::lock_guard<std::mutex> guard(s.mu);
    s.closed = true;
    s.recvReady.notify_all();
    s.sendReady.notify_all();
  }

  // The number of queued values (always 0 for capacity 0).
  size_t Len() const {
    state& s = *s_;
    std::lock_guard<std::mutex> guard(s.mu);
    return s.capacity == 0 ? 0 : s.items.size();
  }
  size_t Cap() const { return s_->capacity; }

 private:
  struct state {
    explicit state(size_t cap) : capacity(cap) {}

    const size_t capacity;
    std::mutex mu;
    std::condition_variable recvReady;  // a value was queued, or the channel closed
    std::condition_variable sendReady;  // room was made or a value taken, or the channel closed
    // Guarded by mu. Ids grow along the queue; with capacity 0 the queue holds the values of
    // waiting senders, each waiting until lastTaken reaches its id.
    std::deque<std::pair<uint64_t, T>> items;
    uint64_t nextId = 1;
    uint64_t lastTaken = 0;
    size_t waitingReceivers = 0;
    bool closed = false;
  };

  static std::optional<T> takeLocked(state& s) {
    std::optional<T> v(std::move(s.items.front().second));
    s.lastTaken = s.items.front().first;
    s.items.pop_front();
    if (s.capacity == 0) {
      s.sendReady.notify_all();  // the sender of this very value must wake
    } else {
      s.sendReady.notify_one();
    }
    return v;
  }

  std::shared_ptr<state> s_;
};

}  // namespace quelt
