/*
 * Installs a list of npm packages into a folder unless a marker file there shows that the same
 * list was the last one installed. Holding an exclusive lock on the folder, it compares list and
 * marker, runs npm through the shell when they differ, and reports a node_modules path, a reason
 * to skip, or an error.
 */
#include "cmd/quelt-zavazadira/testing/npm.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quelt::daemontest {
namespace {

// A shell command's exit status (-1 when it did not exit) and its output, standard error included.
int shell(const std::string& command, std::string& out) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

NpmPackages NpmInstall(const std::string& dir, const std::vector<std::string>& packages) {
  NpmPackages r;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    r.error = "cannot make " + dir + ": " + ec.message();
    return r;
  }
  // O_CLOEXEC keeps the descriptor out of the npm child, so the close below is enough to release
  // the lock.
  const int lock = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    r.error = "cannot lock " + dir + "/.lock";
    if (lock >= 0) ::close(lock);
    return r;
  }
  std::string list;
  for (const std::string& p : packages) list += p + "\n";
  const std::string marker = dir + "/installed.txt";
  // A missing marker reads as empty text, which differs from any non-empty list.
  if (readFile(marker) != list) {
    std::string command = "cd '" + dir + "' && npm install --no-audit --no-fund --loglevel=error";
    for (const std::string& p : packages) command += " '" + p + "'";
    std::string out;
    if (shell(command, out) == 0) {
      // Written only after success, so a failed install is tried again by the next call.
      std::ofstream(marker) << list;
    } else {
      std::string ping;
      // The ping tells an unreachable registry from a real install failure.
      if (shell("timeout 60 npm ping", ping) != 0) {
        r.skip = "npm cannot reach its registry: " + ping;
      } else {
        r.error = "npm install failed: " + out;
      }
    }
  }
  ::close(lock);
  if (r.skip.empty() && r.error.empty()) r.nodeModules = dir + "/node_modules";
  return r;
}

}  // namespace quelt::daemontest
