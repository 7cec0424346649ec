#pragma once

// The state shared by the parser and the usage text (internal to the package).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flag/flag.h"

namespace quelt::flag {

struct packageState {
  // The set holding the help flag; registered first.
  std::shared_ptr<BasicSet> standardSet;

  std::mutex m;
  // Guarded by m.
  std::vector<std::shared_ptr<Set>> registeredSets;
  std::string globalHeader;
  bool parsed = false;
  std::vector<std::string> remainingArgs;
};

// Created on first use and never destroyed.
packageState& state();

// The alternative name of f, or empty when it has none (or an empty one).
std::string alternativeName(const Flag& f);

}  // namespace quelt::flag
