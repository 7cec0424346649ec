/*
 * Turns command-line flags into the process's logger. A set keeps its own configuration on the
 * heap, the flags it hands out write straight into that state, and LogSet adds two switches for
 * the destinations. Parsing therefore has to come before Validate, ClientConfig or SetLogger,
 * which read whatever the state holds at that moment. SetLogger then installs stderr, a buffered
 * client of the log server, or both behind one fan-out logger.
 */
#include "logger/logd/logdflag/logdflag.h"

#include <unistd.h>

#include <climits>
#include <mutex>
#include <utility>

#include "cleanup/cleanup.h"
#include "log/log.h"
#include "logger/logger.h"
#include "ulid/ulid.h"

namespace quelt::logdflag {

namespace {

constexpr char kAddressFlag[] = "log-address";
constexpr char kAddressEnv[] = "QUELT_LOG_ADDRESS";

// A flag as handed out by Flags: it points at a flag of the state and keeps the whole state
// alive, since the flag writes into the state's configuration or booleans.
template <class State>
std::shared_ptr<flag::Flag> sharing(const std::shared_ptr<State>& s,
                                    const std::shared_ptr<flag::Flag>& f) {
  // The aliasing constructor shares ownership of s while pointing at f, so a flag kept by a parser
  // stays valid after the Set that gave it out is gone.
  return std::shared_ptr<flag::Flag>(s, f.get());
}

}  // namespace

// The flag in addr holds the address of c->Address, so c must not be pointed at another
// configuration once the flag exists.
class setState {
 public:
  std::shared_ptr<logd::ClientConfig> c;
  std::shared_ptr<flag::Flag> addr;
};

// Lives on the heap because its flags hold pointers to the two booleans; copies of a LogSet share
// it and so see the same parsed values.
class logSetState {
 public:
  bool toServer = false;
  bool toStderr = false;
  std::shared_ptr<flag::Flag> toServerFlag;
  std::shared_ptr<flag::Flag> toStderrFlag;
};

// Set

Set Set::NewSet(const std::shared_ptr<const logd::ClientConfig>& c) {
  auto s = std::make_shared<setState>();
  // Copying keeps a parsed flag from changing the caller's configuration.
  s->c = c ? c->Copy() : logd::DefaultConfig();
  s->addr = flag::Address(kAddressFlag, &s->c->Address, s->c->Address,
                          "The address of the quelt log server",
                          flag::AddressEnvUsage(kAddressFlag, kAddressEnv));
  Set set;
  set.s_ = std::move(s);
  return set;
}

std::vector<std::shared_ptr<flag::Flag>> Set::Flags() const {
  if (!s_) return {};
  return {sharing(s_, s_->addr)};
}

std::string Set::Name() const { return "Logging options"; }

std::string Set::UsageHeader() const { return ""; }

std::string Set::UsageFooter() const { return ""; }

Error Set::Validate() {
  if (!s_) return errors::New("flag set is nil");
  return logd::ClientConfig::Validate(s_->c);
}

std::shared_ptr<logd::ClientConfig> Set::ClientConfig() const {
  if (!s_) return logd::DefaultConfig();
  return logd::ClientConfig::Copy(s_->c);
}

// LogSet

LogSet LogSet::NewLogSet(const std::shared_ptr<const logd::ClientConfig>& c) {
  LogSet set;
  // Assigns only the base part, giving this set the address state that NewSet built; l_ is filled
  // separately below.
  static_cast<Set&>(set) = NewSet(c);
  auto l = std::make_shared<logSetState>();
  l->toServerFlag =
      flag::Bool("log-to-server", &l->toServer, false, "Log to the quelt log server", "");
  l->toStderrFlag = flag::Bool("log-to-stderr", &l->toStderr, false, "Log to stderr", "");
  set.l_ = std::move(l);
  return set;
}

// The address flag comes first, then the two switches; an absent set yields an empty list.
std::vector<std::shared_ptr<flag::Flag>> LogSet::Flags() const {
  std::vector<std::shared_ptr<flag::Flag>> flags = Set::Flags();
  if (l_) {
    flags.push_back(sharing(l_, l_->toServerFlag));
    flags.push_back(sharing(l_, l_->toStderrFlag));
  }
  return flags;
}

bool LogSet::ToServer() const { return l_ && l_->toServer; }

bool LogSet::ToStderr() const { return l_ && l_->toStderr; }

Error LogSet::SetLogger(const Context& ctx, const std::string& logName,
                        const std::string& cert) const {
  // ClientConfig returns a copy, so cert replaces the certificate for this call, even when empty,
  // and leaves the set's own state alone.
  std::shared_ptr<logd::ClientConfig> c = ClientConfig();
  c->SSLCert = cert;
  return logdflag::SetLogger(ctx, ToStderr(), ToServer(), c, logName);
}

// Package operations

namespace {

Result<std::shared_ptr<log::Interface>> createLogdLogger(
    const Context& ctx, std::shared_ptr<const logd::ClientConfig> c, const std::string& logName) {
  if (!c) c = logd::DefaultConfig();
  // No connection is awaited here, so an unreachable server is not an error at this point.
  auto [client, err] = logd::NewClient(ctx, c);
  if (err) return {nullptr, err};
  logger::Buffer buffer =
      logger::Buffer::NewBuffer(std::make_shared<logd::Client>(std::move(client)));
  // The cleanup captures its own copy of the buffer, and the lambda is mutable because Close would
  // otherwise be called on a const capture.
  cleanup::Add([buffer]() mutable { return buffer.Close(); });
  return {buffer.NewLogger(DefaultIdentifier(), logName), {}};
}

}  // namespace

// A given configuration becomes the process default even when neither destination is chosen, and
// stays so if creating the client fails. The logger itself is replaced last, so after an error, or
// with no destination, the previous one remains.
Error SetLogger(const Context& ctx, bool toStderr, bool toServer,
                const std::shared_ptr<const logd::ClientConfig>& c, const std::string& logName) {
  if (c) (void)logd::SetDefaultConfig(c);
  std::vector<std::shared_ptr<log::Interface>> loggers;
  if (toStderr) loggers.push_back(log::Stderr());
  if (toServer) {
    auto [l, err] = createLogdLogger(ctx, c, logName);
    if (err) return err;
    loggers.push_back(std::move(l));
  }
  if (loggers.size() == 1) {
    log::SetLogger(std::move(loggers[0]));
  } else if (loggers.size() > 1) {
    auto many = std::make_shared<log::ToMany>();
    many->Append(loggers);
    log::SetLogger(std::move(many));
  }
  return {};
}

// Host "host-42" with process 1234 gives "host-42-1234". Without a host name a new ULID stands in,
// and if that fails too, the text of a default-constructed one.
std::string identifierFor(const Result<std::string>& hostname) {
  if (!hostname.err) return hostname.value + "-" + std::to_string(::getpid());
  auto [id, err] = ulid::New();
  if (err) return ulid::ULID().String();
  return id.String();
}

std::string DefaultIdentifier() {
  struct identifier {
    std::mutex defaultIDm;
    std::string defaultID;  // guarded by defaultIDm
  };
  // Never destroyed: any thread may ask while the process ends.
  static auto* const id = new identifier;
  // The lock is held while the identifier is computed, so threads racing on the first call all get
  // the same one; an empty string marks it as not yet made.
  std::lock_guard lock(id->defaultIDm);
  if (id->defaultID.empty()) {
    // Zero-filling the array and passing one byte less than its size keeps the name terminated
    // even if it fills the space offered.
    char name[HOST_NAME_MAX + 1] = {};
    Result<std::string> hostname;
    if (::gethostname(name, sizeof name - 1) == 0) {
      hostname.value = name;
    } else {
      hostname.err = errors::New("host name unavailable");
    }
    id->defaultID = identifierFor(hostname);
  }
  return id->defaultID;
}

}  // namespace quelt::logdflag
