#pragma once
// The logging options of the command line and the operation that builds the process logger from
// them: standard error, the log server (through a buffer flushed at exit), both, or neither.
#include <memory>
#include <string>
#include <vector>

#include "flag/flag.h"
#include "logger/logd/logd.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace quelt::logdflag {

class setState;

// "Logging options": the log-server address flag ("log-address") bound to the set's own copy of
// a configuration. A handle: copies share one set, and default-constructed it is absent (no
// flags, Validate: "flag set is nil"). The flags it hands out keep its state alive and write it
// without a lock: parse on one thread (start-up), as the flag package does.
class Set : public flag::Set {
 public:
  Set() = default;
  // Its configuration is a copy of c, or DefaultConfig() when c is null.
  static Set NewSet(const std::shared_ptr<const logd::ClientConfig>& c = nullptr);

  std::vector<std::shared_ptr<flag::Flag>> Flags() const override;
  std::string Name() const override;
  std::string UsageHeader() const override;
  std::string UsageFooter() const override;
  // ErrNilConfiguration() when the configuration has no address.
  Error Validate() override;
  // A copy of the configuration the flags filled in; DefaultConfig() for an absent set.
  std::shared_ptr<logd::ClientConfig> ClientConfig() const;

  explicit operator bool() const { return static_cast<bool>(s_); }

 protected:
  std::shared_ptr<setState> s_;
};

class logSetState;

// The Set plus "log-to-server" and "log-to-stderr" (both false by default). Flags lists
// log-address, log-to-server, log-to-stderr. An absent LogSet has no flags and both false.
class LogSet : public Set {
 public:
  LogSet() = default;
  static LogSet NewLogSet(const std::shared_ptr<const logd::ClientConfig>& c = nullptr);

  std::vector<std::shared_ptr<flag::Flag>> Flags() const override;
  bool ToServer() const;
  bool ToStderr() const;
  // The set's configuration with SSLCert replaced by cert, then the package SetLogger.
  Error SetLogger(const Context& ctx, const std::string& logName, const std::string& cert) const;

 private:
  std::shared_ptr<logSetState> l_;
};

// Installs the process logger: Stderr if toStderr, a buffered log-server logger if toServer,
// both as a ToMany (Stderr first), or leaves it untouched for neither. A given configuration
// becomes the process default first (DefaultConfig() is used when c is null). The log-server
// logger is a Logger named DefaultIdentifier() and logName on a Buffer over a logd Client; the
// buffer's Close, which flushes the queue, is added to the default clean-up group. The client
// connects in the background, so an unreachable server is no error here; an error of the
// client's creation is returned and nothing is installed.
Error SetLogger(const Context& ctx, bool toStderr, bool toServer,
                const std::shared_ptr<const logd::ClientConfig>& c, const std::string& logName);

// host-pid, or a ULID's text when the host name is unavailable; computed once per process.
// Safe from any thread.
std::string DefaultIdentifier();

// Internal: the identifier for the result of a host-name lookup: the host name, "-" and the
// process id; when the lookup failed, a new ULID's text, or the all-zero ULID's when none can
// be made.
std::string identifierFor(const Result<std::string>& hostname);

}  // namespace quelt::logdflag
