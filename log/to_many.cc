/*
 * Passes each line to a list of loggers that can grow or be emptied at run time. Logging and
 * closing hold the shared side of the lock during the calls, so they can run side by side while
 * Append and Reset wait. A logger in the list must therefore not call Append or Reset on the same
 * object, as it would wait for itself.
 */
#include <mutex>

#include "log/log.h"

namespace quelt::log {

ToMany& ToMany::Append(std::span<const std::shared_ptr<Interface>> loggers) {
  if (loggers.empty()) return *this;
  std::unique_lock lock(m_);
  loggers_.insert(loggers_.end(), loggers.begin(), loggers.end());
  return *this;
}

std::vector<std::shared_ptr<Interface>> ToMany::Reset() {
  std::unique_lock lock(m_);
  // The caller takes over the loggers, which are not closed here.
  return std::exchange(loggers_, {});
}

size_t ToMany::Len() const {
  std::shared_lock lock(m_);
  return loggers_.size();
}

std::vector<std::shared_ptr<Interface>> ToMany::Loggers() const {
  std::shared_lock lock(m_);
  return loggers_;
}

void ToMany::PrintfV(std::string_view format, std::span<const Any> args) {
  std::shared_lock lock(m_);
  for (const auto& l : loggers_) {
    if (!isLoggingToDiscard(l.get())) l->PrintfV(format, args);
  }
}

void ToMany::PrintV(std::span<const Any> args) {
  std::shared_lock lock(m_);
  for (const auto& l : loggers_) print(l.get(), args);
}

void ToMany::PrintlnV(std::span<const Any> args) {
  std::shared_lock lock(m_);
  for (const auto& l : loggers_) println(l.get(), args);
}

Error ToMany::Close() {
  std::shared_lock lock(m_);
  Error first;
  // A failure does not stop the loop: the later loggers are still closed, and the first error in
  // list order is returned. The list itself stays as it was.
  for (const auto& l : loggers_) {
    Error err = closeLog(l);
    if (err && !first) first = std::move(err);
  }
  return first;
}

bool ToMany::isDiscard() const {
  std::shared_lock lock(m_);
  for (const auto& l : loggers_) {
    if (!isLoggingToDiscard(l.get())) return false;
  }
  // An empty list counts as discarding.
  return true;
}

}  // namespace quelt::log
