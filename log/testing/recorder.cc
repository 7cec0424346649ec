/*
 * Formats each line before taking the lock, so formatting does not hold up other threads, and
 * gives readers a copy of the list.
 */
#include "log/testing/recorder.h"

#include "platform/base/fmt.h"

namespace quelt::logtest {

void Recorder::PrintfV(std::string_view format, std::span<const Any> args) {
  std::string line = SprintfV(format, args);
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> Recorder::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace quelt::logtest
