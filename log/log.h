#pragma once

// The one-operation log interface that every component accepts, the two ready-made loggers, the
// process logger and the combinators built on them.
//
// Loggers are passed as std::shared_ptr<Interface>; a null pointer is an absent logger, which
// discards everything. Every logger here may be used from any number of threads at once. Each
// combinator recognises when its lines lead nowhere (isLoggingToDiscard) and then neither
// formats nor copies anything; Printf makes that test before it builds a single Any.

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/any.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace quelt::log {

class Interface;

// True when everything logged to l goes nowhere: l is absent or Discard, a prefix wrapper or a
// SwapLogger or rate limiter whose destination logs to discard, or a ToMany whose isDiscard holds.
// Any other logger is a destination of its own.
bool isLoggingToDiscard(const Interface* l);

class Interface {
 public:
  virtual ~Interface() = default;

  // The one operation: a printf-style format (%s, %d, %v, ...) over dynamic values.
  // Implementations must accept calls from any number of threads.
  virtual void PrintfV(std::string_view format, std::span<const Any> args) = 0;

  // Printf(format, args...): returns at once, before any argument is turned into an Any, when
  // this logger logs to discard; otherwise PrintfV.
  template <class... Args>
  void Printf(std::string_view format, Args&&... args);

 private:
  friend bool isLoggingToDiscard(const Interface* l);
  // isLoggingToDiscard's answer for this logger, overridden by this package's loggers only. A
  // virtual call per level keeps the test at a few nanoseconds where a type switch by
  // dynamic_cast would cost tens.
  virtual bool loggingToDiscard() const { return false; }
};

template <class... Args>
void Interface::Printf(std::string_view format, Args&&... args) {
  if (loggingToDiscard()) return;
  if constexpr (sizeof...(Args) == 0) {
    PrintfV(format, {});
  } else {
    const Any values[] = {Any(std::forward<Args>(args))...};
    PrintfV(format, values);
  }
}

// Optional capabilities of a logger, found with dynamic_cast.

// Print: the values' default forms, a space between two operands when neither is text.
class printer {
 public:
  virtual ~printer() = default;
  virtual void PrintV(std::span<const Any> args) = 0;
};

// Println: the values' default forms separated by spaces, then a newline.
class printlner {
 public:
  virtual ~printlner() = default;
  virtual void PrintlnV(std::span<const Any> args) = 0;
};

// An object whose logger can be replaced from outside.
class SetLoggerer {
 public:
  virtual ~SetLoggerer() = default;
  virtual void SetLogger(std::shared_ptr<Interface> l) = 0;
};

// A logger that holds something to release.
class closer {
 public:
  virtual ~closer() = default;
  virtual Error Close() = 0;
};

// The discarding logger: every operation does nothing. Its one instance is Discard().
class devNull final : public Interface, public printer, public printlner {
 public:
  void PrintfV(std::string_view, std::span<const Any>) override {}
  void PrintV(std::span<const Any>) override {}
  void PrintlnV(std::span<const Any>) override {}

 private:
  friend const std::shared_ptr<Interface>& Discard();
  devNull() = default;  // Discard is the only one, so being a devNull is being Discard
  bool loggingToDiscard() const override { return true; }
};

// The standard-error logger; its one instance is Stderr(). Every call formats its complete text
// first and writes it with a single write(2), so the lines of concurrent calls do not
// interleave. No time stamp, level or prefix is added. Offers Print and Println, not Close.
class stderrLogger final : public Interface, public printer, public printlner {
 public:
  // A newline is appended to a format that does not end in one (the empty format included).
  void PrintfV(std::string_view format, std::span<const Any> args) override;
  void PrintV(std::span<const Any> args) override;
  void PrintlnV(std::span<const Any> args) override;
};

// The shared instances; they live until the process ends.
const std::shared_ptr<Interface>& Discard();
const std::shared_ptr<Interface>& Stderr();

// A logger slot that can be replaced while in use. Reading and replacing are single lock-free
// atomic operations on a pointer to an immutable record holding the installed logger; a call
// that started before a Swap finishes with the logger it read. A new SwapLogger holds nothing
// and discards; an installed null is kept as absent (and discards too).
//
// Every record stays allocated, with the logger it holds, until the SwapLogger is destroyed, so
// that readers need no reference counting: each Swap costs one small record for the SwapLogger's
// lifetime (loggers are replaced a handful of times, at set-up).
//
// An absent SwapLogger is a null pointer; used as a logger it discards, and unwrap gives Discard.
class SwapLogger final : public Interface, public printer, public printlner, public closer {
 public:
  SwapLogger() = default;
  SwapLogger(const SwapLogger&) = delete;
  SwapLogger& operator=(const SwapLogger&) = delete;
  ~SwapLogger() override;

  // Installs l (null is stored as absent).
  void Swap(std::shared_ptr<Interface> l);
  // The installed logger; Discard when nothing was ever installed, null when null was.
  std::shared_ptr<Interface> Unwrap() const;

  // To unwrap of the installed logger, unless that logs to discard.
  void PrintfV(std::string_view format, std::span<const Any> args) override;
  // print / println of the installed logger.
  void PrintV(std::span<const Any> args) override;
  void PrintlnV(std::span<const Any> args) override;
  // closeLog of the installed logger.
  Error Close() override;

  // Internal: Unwrap without taking a reference. The result stays valid while this SwapLogger
  // lives.
  Interface* unwrapBorrowed() const;

 private:
  bool loggingToDiscard() const override;

  struct record {
    std::shared_ptr<Interface> l;
    const record* previous;
  };
  std::atomic<const record*> current_{nullptr};
};

// The swappable logger that long-lived components embed (as a base or a member); it makes
// them SetLoggerers. A handle on a shared SwapLogger: default-constructed it holds a fresh one
// that discards until SetLogger; copies share it.
//
// The absent holder is a BasicLogable without a SwapLogger, made by BasicLogable(nullptr) or left
// by a move: its Log is Discard and its SetLogger does nothing.
class BasicLogable : public SetLoggerer {
 public:
  BasicLogable();
  explicit BasicLogable(std::nullptr_t) {}

  // The embedded SwapLogger itself, not a snapshot: whoever keeps it sees later replacements.
  std::shared_ptr<Interface> Log() const;
  // Swap of the embedded SwapLogger.
  void SetLogger(std::shared_ptr<Interface> l) override;

 private:
  std::shared_ptr<SwapLogger> l_;
};

// A fan-out to an ordered list of loggers; std::make_shared<ToMany>() is ready for use.
// Printf, Print, Println, Close, Len, Loggers and isDiscard hold a shared lock while they run,
// members' calls included, so a slow member delays Append and Reset (exclusive).
//
// An absent ToMany is a null std::shared_ptr<ToMany>. As a logger (a null Interface) it does
// nothing and closeLog of it succeeds; the static Len and Loggers give 0 and an empty list for it.
class ToMany final : public Interface, public printer, public printlner, public closer {
 public:
  ToMany() = default;
  ToMany(const ToMany&) = delete;
  ToMany& operator=(const ToMany&) = delete;

  // Appends the loggers, in order, after the existing members; an empty list takes no lock.
  ToMany& Append(std::span<const std::shared_ptr<Interface>> loggers);
  ToMany& Append(std::initializer_list<std::shared_ptr<Interface>> loggers) {
    return Append(std::span<const std::shared_ptr<Interface>>(loggers.begin(), loggers.size()));
  }
  // Detaches the member list and returns it, leaving this ToMany empty.
  std::vector<std::shared_ptr<Interface>> Reset();
  size_t Len() const;
  // A copy of the member list.
  std::vector<std::shared_ptr<Interface>> Loggers() const;

  static size_t Len(const std::shared_ptr<ToMany>& t) { return t ? t->Len() : 0; }
  static std::vector<std::shared_ptr<Interface>> Loggers(const std::shared_ptr<ToMany>& t) {
    return t ? t->Loggers() : std::vector<std::shared_ptr<Interface>>();
  }

  // Each member in order, skipping those that log to discard (members are not unwrapped).
  void PrintfV(std::string_view format, std::span<const Any> args) override;
  // print / println of each member in order.
  void PrintV(std::span<const Any> args) override;
  void PrintlnV(std::span<const Any> args) override;
  // closeLog of every member in order, even after a failure; the first error met.
  Error Close() override;

  // True when empty or when every member logs to discard.
  bool isDiscard() const;

 private:
  bool loggingToDiscard() const override { return isDiscard(); }

  mutable std::shared_mutex m_;
  std::vector<std::shared_ptr<Interface>> loggers_;  // guarded by m_
};

// The wrapper made by PrefixWith: every line starts with a fixed prefix, itself a format with
// values of its own. Immutable. Closing it closes what it wraps.
class logPrefixWith final : public Interface, public closer {
 public:
  logPrefixWith(std::string format, std::vector<Any> vs, std::shared_ptr<Interface> l)
      : format_(std::move(format)), vs_(std::move(vs)), l_(std::move(l)) {}

  // "<prefix> <format>" (the prefix alone for an empty format) over the prefix's values and
  // then the caller's, to unwrap of the inner logger; nothing at all when that logs to discard.
  void PrintfV(std::string_view format, std::span<const Any> args) override;
  Error Close() override;

  const std::string& format() const { return format_; }
  const std::vector<Any>& vs() const { return vs_; }
  const std::shared_ptr<Interface>& l() const { return l_; }

 private:
  bool loggingToDiscard() const override;

  const std::string format_;
  const std::vector<Any> vs_;
  const std::shared_ptr<Interface> l_;
};

// l with a prefix in front of every line. Discard when l is null or Discard; l itself when the
// format is empty (the values are ignored). A prefix wrapper's prefix is extended rather than
// wrapped again. A SwapLogger is kept as it is, so that later replacements take effect.
std::shared_ptr<Interface> PrefixWithV(std::shared_ptr<Interface> l, std::string_view format,
                                       std::span<const Any> vs);

template <class... Args>
std::shared_ptr<Interface> PrefixWith(std::shared_ptr<Interface> l, std::string_view format,
                                      Args&&... vs) {
  if (!l || l == Discard()) return Discard();
  if (format.empty()) return l;
  if constexpr (sizeof...(Args) == 0) {
    return PrefixWithV(std::move(l), format, {});
  } else {
    const Any values[] = {Any(std::forward<Args>(vs))...};
    return PrefixWithV(std::move(l), format, values);
  }
}

// The wrapper made by RateLimit: at most a burst of linesPerSecond lines at once and
// linesPerSecond lines a second on average pass to the inner logger; the others are dropped and
// counted, and the next line that passes is preceded by "(<n> log lines suppressed)". Lines
// dropped after the last one that passed are never reported. Immutable apart from two atomics:
// a line costs one clock reading and one compare-and-swap, and no lock is taken here.
class rateLimited final : public Interface, public closer {
 public:
  rateLimited(std::shared_ptr<Interface> l, int linesPerSecond, Clock& clock);

  void PrintfV(std::string_view format, std::span<const Any> args) override;
  Error Close() override;

 private:
  bool loggingToDiscard() const override;
  // Whether one more line may pass now; counts it as suppressed when not.
  bool admit();

  const std::shared_ptr<Interface> l_;
  Clock& clock_;
  const int64_t intervalNs_;   // the time one line's allowance takes to come back
  const int64_t toleranceNs_;  // how far ahead of the clock the allowance may run: the burst
  // The earliest steady time (ns) at which the allowance is full again, as the generic cell
  // rate algorithm keeps it.
  std::atomic<int64_t> full_{std::numeric_limits<int64_t>::min()};
  std::atomic<uint64_t> suppressed_{0};
};

// l with its rate bounded to linesPerSecond (at least 1) as rateLimited describes, measured on
// clock. Discard for null or Discard; a SwapLogger is kept as it is, so that later
// replacements take effect.
std::shared_ptr<Interface> RateLimit(std::shared_ptr<Interface> l, int linesPerSecond,
                                     Clock& clock = RealClock());

// The process logger. Log gives the logger installed now (a snapshot: a later SetLogger does not
// change what was handed out), Discard until SetLogger is first called. SetLogger installs l, or
// Discard for null.
std::shared_ptr<Interface> Log();
void SetLogger(std::shared_ptr<Interface> l);

// Internal steps shared by the combinators.

// Discard for null or Discard; for a SwapLogger, unwrap of what it holds (through any depth);
// any other logger itself.
std::shared_ptr<Interface> unwrap(const std::shared_ptr<Interface>& l);
// Close of unwrap(l) when that is not Discard and offers Close; otherwise no error.
Error closeLog(const std::shared_ptr<Interface>& l);
// Print (Println) of unwrap(l), unless it logs to discard; a logger without that capability gets
// Printf with one %v per value, joined by spaces (a newline appended for println).
void print(Interface* l, std::span<const Any> vs);
void println(Interface* l, std::span<const Any> vs);

}  // namespace quelt::log
