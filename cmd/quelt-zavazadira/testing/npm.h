#pragma once

// npm packages for tests whose peers are Node.js programs: installed once into a folder of the
// build tree at the test's set-up, and reused by later runs.

#include <string>
#include <vector>

namespace quelt::daemontest {

struct NpmPackages {
  std::string nodeModules;  // the folder to give Node.js as NODE_PATH, once installed
  std::string skip;         // why not: npm cannot reach its registry (the test skips)
  std::string error;        // why not: anything else (the test fails)
};

// Installs packages ("name@version" each) into dir (made when missing) with npm, unless the
// same list was installed there before. Runs under an flock of dir/.lock, so that test
// processes running side by side install once.
NpmPackages NpmInstall(const std::string& dir, const std::vector<std::string>& packages);

}  // namespace quelt::daemontest
