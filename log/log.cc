/*
 * Writes formatted lines to standard error, holds the process-wide logger slot and works out where
 * a logger leads before anything is printed or closed through it. print, println and closeLog
 * first strip SwapLoggers with unwrapBorrowed, then look for an optional capability by
 * dynamic_cast and otherwise fall back to PrintfV or to no error. Discard's single instance marks
 * the end of every unwrapping loop, so identity comparison is enough.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>

#include "platform/base/fmt.h"

namespace quelt::log {
namespace {

// One write(2) for the whole text, so that concurrent lines stay whole; the loop only finishes
// what a signal or a full pipe cut short.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // Only an interrupted call is retried; on any other error the rest of the text is dropped
    // silently.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

SwapLogger& processLogger() {
  // Never deleted, so code running during static destruction can still log.
  static SwapLogger* const logger = new SwapLogger;
  return *logger;
}

// Takes no references, so the caller must keep l alive. A null at any depth becomes Discard, hence
// the result is never null.
Interface* unwrapBorrowed(Interface* l) {
  Interface* const discard = Discard().get();
  while (l != nullptr && l != discard) {
    auto* s = dynamic_cast<SwapLogger*>(l);
    if (s == nullptr) return l;
    l = s->unwrapBorrowed();
  }
  return discard;
}

std::string valuesFormat(size_t n, bool newline) {
  std::string format;
  // For n = 3 this gives "%v %v %v"; for n = 0 it adds nothing.
  for (size_t i = 0; i < n; ++i) format += i == 0 ? "%v" : " %v";
  if (newline) format += '\n';
  return format;
}

}  // namespace

void stderrLogger::PrintfV(std::string_view format, std::span<const Any> args) {
  // The format decides, not the rendered text: "%s" with "a\n" ends in two newlines.
  if (format.empty() || format.back() != '\n') {
    std::string withNewline;
    withNewline.reserve(format.size() + 1);
    withNewline.append(format).push_back('\n');
    writeStderr(SprintfV(withNewline, args));
  } else {
    writeStderr(SprintfV(format, args));
  }
}

void stderrLogger::PrintV(std::span<const Any> args) { writeStderr(SprintV(args)); }

void stderrLogger::PrintlnV(std::span<const Any> args) { writeStderr(SprintlnV(args)); }

const std::shared_ptr<Interface>& Discard() {
  // devNull's constructor is private to this friend, so make_shared could not call it.
  static const auto* const discard = new std::shared_ptr<Interface>(new devNull);
  return *discard;
}

const std::shared_ptr<Interface>& Stderr() {
  static const auto* const logger =
      new std::shared_ptr<Interface>(std::make_shared<stderrLogger>());
  return *logger;
}

bool isLoggingToDiscard(const Interface* l) { return l == nullptr || l->loggingToDiscard(); }

std::shared_ptr<Interface> unwrap(const std::shared_ptr<Interface>& l) {
  // This reference keeps each SwapLogger alive while its Unwrap runs.
  std::shared_ptr<Interface> result = l;
  while (result != nullptr && result != Discard()) {
    auto* s = dynamic_cast<SwapLogger*>(result.get());
    if (s == nullptr) return result;
    result = s->Unwrap();
  }
  return Discard();
}

Error closeLog(const std::shared_ptr<Interface>& l) {
  Interface* const u = unwrapBorrowed(l.get());
  if (u == Discard().get()) return Error();
  if (auto* c = dynamic_cast<closer*>(u)) return c->Close();
  return Error();
}

void print(Interface* l, std::span<const Any> vs) {
  l = unwrapBorrowed(l);
  if (isLoggingToDiscard(l)) return;
  if (auto* p = dynamic_cast<printer*>(l)) {
    p->PrintV(vs);
  } else {
    l->PrintfV(valuesFormat(vs.size(), false), vs);
  }
}

void println(Interface* l, std::span<const Any> vs) {
  l = unwrapBorrowed(l);
  if (isLoggingToDiscard(l)) return;
  if (auto* p = dynamic_cast<printlner*>(l)) {
    p->PrintlnV(vs);
  } else {
    l->PrintfV(valuesFormat(vs.size(), true), vs);
  }
}

std::shared_ptr<Interface> Log() { return processLogger().Unwrap(); }

void SetLogger(std::shared_ptr<Interface> l) {
  // Unwrap would hand an installed null back, so storing Discard keeps Log from returning null.
  processLogger().Swap(l != nullptr ? std::move(l) : Discard());
}

}  // namespace quelt::log
