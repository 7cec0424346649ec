#pragma once

// The process's command-line framework: options (Flag) grouped in sets (Set), registered during
// start-up and read from the process arguments once by Parse, which also lets every set
// validate itself and prints the usage text on failure.
//
// Registration and parsing are meant for the start-up thread, but every package-level
// operation is safe to call from any thread: the registered sets and the global header are
// guarded by a package mutex, and every BasicSet by its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "address/address.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"

namespace quelt::flag {

// One command-line option, written after one or two dashes: -name value, -name=value,
// --name=value. Flags are shared as std::shared_ptr<Flag>.
class Flag {
 public:
  virtual ~Flag() = default;
  // The one-line description of the flag table, normally ending with the current default.
  virtual std::string Description() const = 0;
  virtual std::string Name() const = 0;
  // Takes the value text; an error refuses it (and the parse fails with it).
  virtual Error Parse(std::string_view text) = 0;
  // A paragraph printed below the flag table; empty for none.
  virtual std::string Usage() const = 0;
};

// Optional capability of a Flag: a second name under which the same flag is known (an empty one
// counts as none).
class alternativeNamer {
 public:
  virtual ~alternativeNamer() = default;
  virtual std::string AlternativeName() const = 0;
};

// Optional capability of a Flag: when IsBoolean() is true the flag never takes the next
// argument as its value (-x means -x=true).
class isBooleaner {
 public:
  virtual ~isBooleaner() = default;
  virtual bool IsBoolean() const = 0;
};

// A group of flags with its own heading, usage paragraphs and validation. Sets are shared as
// std::shared_ptr<Set>.
class Set {
 public:
  virtual ~Set() = default;
  virtual std::vector<std::shared_ptr<Flag>> Flags() const = 0;
  // The heading of the set in the usage text; may be empty.
  virtual std::string Name() const = 0;
  virtual std::string UsageFooter() const = 0;
  virtual std::string UsageHeader() const = 0;
  // Runs after all flag values have been applied; an error fails the parse unchanged.
  virtual Error Validate() = 0;
};

// "flag: help requested": returned by ParseWithErr for -h, -help, --h, --help (with any value).
const Error& ErrHelp();

// Typed flags. Each constructor stores def into *target at once; the flag then reads and writes
// *target (which it does not own and which must outlive it). Description() is made from *target
// when it is called, so after parsing it shows the applied value. Parse stores into *target only
// on success; on failure *target is unchanged and the converter's error is returned. A null
// target panics.
//
// Bool: "%s (default: %v)", parsed by convert::ToBool, and boolean (takes no separate value).
std::shared_ptr<Flag> Bool(std::string name, bool* target, bool def, std::string description,
                           std::string usage);
// Int: "%s (default: %d)", parsed by convert::ToInt.
std::shared_ptr<Flag> Int(std::string name, int64_t* target, int64_t def, std::string description,
                          std::string usage);
// String: "%s (default: \"%s\")"; the text is stored unchanged and never refused.
std::shared_ptr<Flag> String(std::string name, std::string* target, std::string def,
                             std::string description, std::string usage);
// Duration: "%s (default: %s)" with the compact duration form, parsed by ParseDuration.
std::shared_ptr<Flag> Duration(std::string name, quelt::Duration* target, quelt::Duration def,
                               std::string description, std::string usage);
// Address: "%s (default: \"%s\")" with the address's String() (empty when absent), parsed by
// address::New.
std::shared_ptr<Flag> Address(std::string name, address::Address* target, address::Address def,
                              std::string description, std::string usage);
// ListenAddress: Address for an address to listen on, parsed by address::NewListening (port 0
// asks for any free port).
std::shared_ptr<Flag> ListenAddress(std::string name, address::Address* target,
                                    address::Address def, std::string description,
                                    std::string usage);
// AddressList: a comma-separated list, each element (white space around it trimmed) parsed by
// address::New; "%s (comma-separated; default: \"%s\")" with the elements' String() joined by
// commas. Blank text gives an empty list. Errors: "element <n> is empty" and "element <n>
// (<text>): <address::New's error>", n counting from 1. parse, when given, reads each element
// instead of address::New (address::NewHTTP for the servers of an HTTP client).
std::shared_ptr<Flag> AddressList(std::string name, std::vector<address::Address>* target,
                                  std::vector<address::Address> def, std::string description,
                                  std::string usage,
                                  Result<address::Address> (*parse)(std::string_view) = nullptr);

// ByteSize: "%s (default: %s)" with FormatByteSize, parsed by ParseByteSize.
std::shared_ptr<Flag> ByteSize(std::string name, int64_t* target, int64_t def,
                               std::string description, std::string usage);

// A count of bytes written as digits with an optional unit: none or "B" for bytes, "KB", "MB",
// "GB" for powers of 1000, "KiB", "MiB", "GiB" for powers of 1024 ("64MiB", "8MB", "4096").
// Errors: "invalid byte size \"<text>\"" for anything else (a sign, a fraction, white space,
// another unit), "byte size \"<text>\" is too large" beyond the range of int64_t.
Result<int64_t> ParseByteSize(std::string_view text);
// The shortest exact form ParseByteSize reads back: the largest binary unit that divides n
// ("16MiB", "512KiB"), else plain digits.
std::string FormatByteSize(int64_t n);

// The ordinary Set: a name, a header, a footer, a list of flags and a validation function, all
// under the set's own mutex. Flags() returns a copy sorted by the lower-case name (then the
// exact name, both in byte order).
class BasicSet final : public Set {
 public:
  BasicSet(std::string name, std::vector<std::shared_ptr<Flag>> flags);
  BasicSet(const BasicSet&) = delete;
  BasicSet& operator=(const BasicSet&) = delete;

  // Appends flags.
  void Add(std::vector<std::shared_ptr<Flag>> flags);
  void SetUsageHeader(std::string header);
  void SetUsageFooter(std::string footer);
  // Replaces the validation function (initially one that always succeeds); an empty function
  // panics. It runs under the set's mutex, so it must not call operations of the same set.
  void SetValidate(std::function<Error()> validate);

  // Set
  std::vector<std::shared_ptr<Flag>> Flags() const override;
  std::string Name() const override;
  std::string UsageFooter() const override;
  std::string UsageHeader() const override;
  Error Validate() override;

 private:
  friend void SetName(std::string name);

  mutable std::mutex m_;
  // Guarded by m_.
  std::string name_;
  std::string header_;
  std::string footer_;
  std::vector<std::shared_ptr<Flag>> flags_;
  std::function<Error()> validate_;
};

// A BasicSet holding a copy of flags.
std::shared_ptr<BasicSet> NewBasicSet(std::string name,
                                      std::vector<std::shared_ptr<Flag>> flags = {});

// The standard set is a BasicSet with an empty name that holds the help flag (-h, -help) and is
// registered before any other set.

// Adds flags to the standard set.
void Add(std::vector<std::shared_ptr<Flag>> flags);
// Sets the heading of the standard set.
void SetName(std::string name);
// Registers a set after the ones registered before (no test for duplicates: a set registered
// twice makes its flag names duplicates). A null set panics.
void AddSet(std::shared_ptr<Set> set);
// The text printed first in the usage text.
void SetGlobalHeader(std::string header);

// Reads the process arguments (all but the program name) once: the flags up to the first
// argument that is not one, then applies every value given (for a flag given twice, the last
// one) and validates every registered set in registration order. Errors: "parse called twice",
// "duplicate flag: <name>", "bad flag syntax: <arg>", ErrHelp(), "flag provided but not defined:
// -<name>", "flag needs an argument: -<name>", "<name>: <flag's error>" (wrapped, with the name
// as written), or a set's own validation error unchanged. Values are applied in no defined
// order, and those applied before a failure stay applied; a flag whose Parse ends the process
// (a version flag) does so before any set validates. No lock is held while flags parse and sets
// validate.
Error ParseWithErr();
// ParseWithErr, and on failure ends the process: after ErrHelp() the usage text and exit status
// 0; after any other error "Error parsing command-line flags: <error>", a blank line, "Usage:",
// a blank line and the usage text on standard error, and exit status 1.
void Parse();
// Writes the usage text to standard error (write errors are ignored): the global header, then
// each registered set with its name, header, flag table, the flags' usage paragraphs and its
// footer. Paragraphs are wrapped to the width of the terminal on standard input (80 when there
// is none); names are bold unless TERM is "dumb" or standard output is no terminal (decided at
// the first call, once for the process).
void Usage();

// The arguments that were not read as flags (empty before ParseWithErr).
std::vector<std::string> RemainingArgs();

// The usage paragraph of an address flag whose default may come from the environment variable
// envName, reporting whether the variable is unset, valid or invalid.
std::string AddressEnvUsage(std::string_view flagName, std::string_view envName);

}  // namespace quelt::flag
