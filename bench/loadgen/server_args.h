#pragma once

// The command line and start-up pieces that the benchmark servers share.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

struct ServerArgs {
  std::string listen = "127.0.0.1:0";
  std::string cert;
  std::string key;
  std::map<std::string, std::string> extra;  // the program's own options, by name
};

[[noreturn]] inline void exitWithUsage(std::string_view usage) {
  std::cerr << "usage: " << usage << "\n";
  std::fflush(nullptr);
  std::_Exit(2);
}

// Reads "--listen", "--cert", "--key" and the options named in extras, each followed by its
// value; anything else prints the usage and exits with status 2.
inline ServerArgs parseServerArgs(int argc, char** argv, std::string_view usage,
                                  const std::vector<std::string>& extras = {}) {
  ServerArgs a;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) exitWithUsage(usage);
    std::string value = argv[++i];
    if (arg == "--listen") {
      a.listen = std::move(value);
    } else if (arg == "--cert") {
      a.cert = std::move(value);
    } else if (arg == "--key") {
      a.key = std::move(value);
    } else if (arg.size() > 2 && arg.starts_with("--") && [&] {
                 for (const auto& e : extras) {
                   if (arg.substr(2) == e) return true;
                 }
                 return false;
               }()) {
      a.extra[arg.substr(2)] = std::move(value);
    } else {
      exitWithUsage(usage);
    }
  }
  return a;
}

// The whole file, or a message and exit status 2.
inline std::string readFileOrExit(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::fflush(nullptr);
    std::_Exit(2);
  }
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blocks SIGINT and SIGTERM in every thread started after this, so that the main thread takes
// them with sigwait; returns the set to wait on.
inline sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace loadgen
