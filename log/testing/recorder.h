#pragma once

// A logger for tests that keeps every formatted line.

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace quelt::logtest {

// Records each Printf as one formatted line; safe from any number of threads.
class Recorder final : public log::Interface {
 public:
  void PrintfV(std::string_view format, std::span<const Any> args) override;
  // The lines so far, in the order they were logged.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quelt::logtest
