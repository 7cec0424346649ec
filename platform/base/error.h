#pragma once

// Errors as values. An Error is a cheap, shareable handle; the default (null) Error means
// success. Errors are immutable and safe to share between threads.

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quelt {

class Error;

// The behaviour behind an Error. Subclass it for an error type of your own; errors::As finds
// the subclass again anywhere in a chain of wrapped causes.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The error's text, including the texts of the causes it wraps.
  virtual std::string Message() const = 0;
  // The cause this error wraps, or null.
  virtual Error Unwrap() const;
  // An error type may say that it matches a target other than itself (errors::Is).
  virtual bool Is(const Error& target) const;
  // The type name that %T prints, as in "*errors.errorString".
  virtual std::string TypeName() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // True for a failure, false for success.
  explicit operator bool() const { return impl_ != nullptr; }
  // The error's text; empty for success.
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  const ErrorImpl* Impl() const { return impl_.get(); }

  // Identity: two errors are equal when they are the same error value (sentinels).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A value together with an error: auto [v, err] = Parse(...). When err is set, value is
// whatever the producer documents (usually the zero value).
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// Thrown by Panic for programmer errors. It is caught only at the few recovery boundaries that
// turn it into an error; elsewhere it ends the process with "panic: <message>" and status 2.
class PanicError : public std::exception {
 public:
  explicit PanicError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// Prints an error's text, or <nil> for success (tests and debugging; found by GoogleTest).
void PrintTo(const Error& err, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const Error& err);

[[noreturn]] void Panic(std::string message);

// The text of whatever the current catch block caught: a PanicError's message, a
// std::exception's what(), or "unknown exception". Call only inside a catch block.
std::string CurrentExceptionText();

namespace errors {

// A new error with a fixed text. Each call makes a distinct error (sentinels compare by
// identity).
Error New(std::string text);

// A sentinel for the life of the process: never destroyed, and its copies share no reference
// count, so threads that copy it on every message do not contend on one counter.
Error Sentinel(std::string text);

// The cause err wraps, or null.
Error Unwrap(const Error& err);

// Whether err or any cause in its chain is target (by identity, or by the error's own Is).
bool Is(const Error& err, const Error& target);

// The first error in err's chain whose implementation is a T, or nullptr. The pointer stays
// valid as long as err does.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Impl()->Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e.Impl())) return t;
  }
  return nullptr;
}

// Makes an Error of an ErrorImpl subclass: errors::Make<NumError>(func, num, cause).
template <class T, class... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace errors
}  // namespace quelt
