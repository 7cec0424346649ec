/*
 * Command-line flags that write straight into variables owned by the caller. Each typed flag
 * stores its default in its target when it is made and overwrites it when text is parsed. Flags
 * are grouped in sets, and the sets are registered in one process-wide state guarded by a mutex.
 * ParseWithErr merges the registered sets into one table of names, reads arguments up to the first
 * that is not a flag, and only then parses the values and validates the sets. Flags and sets must
 * therefore be added before it runs, and it runs once.
 */
#include "flag/flag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "convert/convert.h"
#include "flag/package_state.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/base/strconv.h"

namespace quelt::flag {
namespace {

// Called from typedFlag's initializer list, so a null target panics before the constructor body
// writes the default through it.
template <class T>
T* requireTarget(T* target) {
  if (target == nullptr) Panic("flag: nil target");
  return target;
}

// The fields every typed flag has; T is the type of the target variable.
template <class T>
class typedFlag : public Flag {
 public:
  // The default reaches the target here and not at parse time, so the variable is usable even if
  // the command line is never parsed. Of two flags made on one target, the later one's default
  // stands.
  typedFlag(std::string name, T* target, T def, std::string description, std::string usage)
      : name_(std::move(name)),
        description_(std::move(description)),
        usage_(std::move(usage)),
        target_(requireTarget(target)) {
    *target_ = std::move(def);
  }

  std::string Name() const override { return name_; }
  std::string Usage() const override { return usage_; }

 protected:
  const std::string name_;
  const std::string description_;
  const std::string usage_;
  // Not owned: the variable must outlive the flag, because Parse writes to it and Description
  // reads it.
  T* const target_;
};

class boolFlag final : public typedFlag<bool>, public isBooleaner {
 public:
  using typedFlag::typedFlag;
  std::string Description() const override {
    // Shows what the target holds at the time of the call, as the other typed flags do. A help
    // request ends the reading of arguments before any value is parsed, so the usage text printed
    // for -h still shows the values from before parsing.
    return Sprintf("%s (default: %v)", description_, *target_);
  }
  Error Parse(std::string_view text) override {
    auto [v, err] = convert::ToBool(Any(text));
    if (err) return err;
    *target_ = v;
    return {};
  }
  bool IsBoolean() const override { return true; }
};

class intFlag final : public typedFlag<int64_t> {
 public:
  using typedFlag::typedFlag;
  std::string Description() const override {
    return Sprintf("%s (default: %d)", description_, *target_);
  }
  Error Parse(std::string_view text) override {
    // ToInt does not trim white space, so " 5" is an error. After a range error v holds the
    // nearest bound; returning before the assignment keeps that out of the target.
    auto [v, err] = convert::ToInt(Any(text));
    if (err) return err;
    *target_ = v;
    return {};
  }
};

class stringFlag final : public typedFlag<std::string> {
 public:
  using typedFlag::typedFlag;
  std::string Description() const override {
    return Sprintf("%s (default: \"%s\")", description_, *target_);
  }
  // Takes any text as it stands, including the empty value of "-name=".
  Error Parse(std::string_view text) override {
    *target_ = std::string(text);
    return {};
  }
};

class durationFlag final : public typedFlag<quelt::Duration> {
 public:
  using typedFlag::typedFlag;
  std::string Description() const override {
    return Sprintf("%s (default: %s)", description_, target_->String());
  }
  Error Parse(std::string_view text) override {
    auto [v, err] = ParseDuration(text);
    if (err) return err;
    *target_ = v;
    return {};
  }
};

class byteSizeFlag final : public typedFlag<int64_t> {
 public:
  using typedFlag::typedFlag;
  std::string Description() const override {
    return Sprintf("%s (default: %s)", description_, FormatByteSize(*target_));
  }
  Error Parse(std::string_view text) override {
    auto [v, err] = ParseByteSize(text);
    if (err) return err;
    *target_ = v;
    return {};
  }
};

class addressFlag final : public typedFlag<address::Address> {
 public:
  using typedFlag::typedFlag;
  addressFlag(std::string name, address::Address* target, address::Address def,
              std::string description, std::string usage, bool listening)
      : typedFlag(std::move(name), target, std::move(def), std::move(description),
                  std::move(usage)),
        listening_(listening) {}
  std::string Description() const override {
    return Sprintf("%s (default: \"%s\")", description_, target_->String());
  }
  Error Parse(std::string_view text) override {
    auto [v, err] = listening_ ? address::NewListening(text) : address::New(text);
    if (err) return err;
    *target_ = std::move(v);
    return {};
  }

 private:
  // The inherited five-argument constructor leaves this false, which selects address::New;
  // ListenAddress passes true and gets address::NewListening.
  const bool listening_ = false;
};

// A comma-separated list of values of one kind: parse reads one element, format shows one.
template <class T>
class listFlag final : public typedFlag<std::vector<T>> {
 public:
  using ParseFunc = Result<T> (*)(std::string_view);
  using FormatFunc = std::string (*)(const T&);

  listFlag(std::string name, std::vector<T>* target, std::vector<T> def, std::string description,
           std::string usage, ParseFunc parse, FormatFunc format)
      : typedFlag<std::vector<T>>(std::move(name), target, std::move(def), std::move(description),
                                  std::move(usage)),
        parse_(parse),
        format_(format) {}

  std::string Description() const override {
    std::string joined;
    for (const T& v : *this->target_) {
      if (!joined.empty()) joined += ',';
      joined += format_(v);
    }
    return Sprintf("%s (comma-separated; default: \"%s\")", this->description_, joined);
  }
  Error Parse(std::string_view text) override {
    // Elements are gathered here and moved to the target only after the last one parsed, so an
    // error leaves the old list whole. A successful parse replaces the default list rather than
    // adding to it.
    std::vector<T> values;
    // Blank text means an empty list; without this test it would be reported as one empty element.
    if (!strconv::TrimSpace(text).empty()) {
      int n = 0;
      // The bound is <= so that a trailing comma still yields its empty element: for "a," the
      // second round starts at 2, the text's size, and reports "element 2 is empty". After the
      // last element, comma is the size and start becomes size + 1, which ends the loop.
      for (size_t start = 0; start <= text.size();) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view element = strconv::TrimSpace(text.substr(start, comma - start));
        ++n;
        if (element.empty()) return Errorf("element %d is empty", n);
        auto [v, err] = parse_(element);
        if (err) return Errorf("element %d (%s): %w", n, element, err);
        values.push_back(std::move(v));
        start = comma + 1;
      }
    }
    *this->target_ = std::move(values);
    return {};
  }

 private:
  const ParseFunc parse_;
  const FormatFunc format_;
};

// -h and -help. The parser recognises both names before it looks anything up, so Parse is
// never reached through them; the flag is here for the name table and the usage text.
class helpFlag final : public Flag, public alternativeNamer {
 public:
  std::string Description() const override { return "Display this usage message and exit"; }
  std::string Name() const override { return "h"; }
  Error Parse(std::string_view) override { return {}; }
  std::string Usage() const override { return ""; }
  std::string AlternativeName() const override { return "help"; }
};

// Lowers ASCII letters only, independent of the locale; other bytes pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Decides whether a flag may stand without a value. A flag that does not implement isBooleaner
// counts as not boolean.
bool isBoolean(const Flag& f) {
  auto* b = dynamic_cast<const isBooleaner*>(&f);
  return b != nullptr && b->IsBoolean();
}

using nameTable = std::map<std::string, std::shared_ptr<Flag>, std::less<>>;

// Maps each name, and each alternative name, to its flag; both names share one object. Names must
// be unique across all the sets together, so the first clash ends the build with an error and an
// empty table.
Result<nameTable> allKnownFlags(const std::vector<std::shared_ptr<Set>>& sets) {
  nameTable table;
  auto enter = [&](const std::string& name, const std::shared_ptr<Flag>& f) {
    return table.emplace(name, f).second ? Error() : Errorf("duplicate flag: %s", name);
  };
  for (const auto& set : sets) {
    for (const auto& f : set->Flags()) {
      if (Error err = enter(f->Name(), f)) return {{}, err};
      if (std::string alt = alternativeName(*f); !alt.empty()) {
        if (Error err = enter(alt, f)) return {{}, err};
      }
    }
  }
  return {std::move(table), {}};
}

// The outcome of one readOne call. The caller looks at err first, then at stop; flag and value
// count only when neither is set.
struct readResult {
  bool stop = false;  // reading ends here; nothing was consumed
  std::string name;   // as written
  std::shared_ptr<Flag> flag;
  std::string value;
  Error err;
};

// Reads the flag at args[i], advancing i past what it consumes.
readResult readOne(const nameTable& known, const std::vector<std::string>& args, size_t& i) {
  readResult r;
  // A lone "-" has size 1 and therefore ends the flags like any ordinary word, staying among the
  // remaining arguments. An empty argument does the same.
  if (i >= args.size() || args[i].size() < 2 || args[i][0] != '-') {
    r.stop = true;
    return r;
  }
  const std::string& a = args[i];
  std::string_view part(a);
  part.remove_prefix(a[1] == '-' ? 2 : 1);
  // Rejects "--", "---x" and "-=x". It also guarantees a name of at least one character for the
  // code below.
  if (part.empty() || part[0] == '-' || part[0] == '=') {
    r.err = Errorf("bad flag syntax: %s", a);
    return r;
  }
  // From here the argument counts as consumed. Only the index moves, so a and part still refer to
  // the element just read.
  i++;

  bool hasValue = false;
  // Splits at the first '=', so "-a=b=c" gives the name "a" and the value "b=c".
  if (size_t eq = part.find('=', 1); eq != std::string_view::npos) {
    r.value = std::string(part.substr(eq + 1));
    part = part.substr(0, eq);
    hasValue = true;
  }
  r.name = std::string(part);
  // Tested before the lookup and before any value is demanded, so "-help=x" is a help request too.
  if (r.name == "h" || r.name == "help") {
    r.err = ErrHelp();
    return r;
  }
  auto it = known.find(r.name);
  if (it == known.end()) {
    r.err = Errorf("flag provided but not defined: -%s", r.name);
    return r;
  }
  r.flag = it->second;
  if (isBoolean(*r.flag)) {
    // A boolean flag never takes the next argument: in "-v false" the flag gets "true", and
    // "false" ends the flags. Setting it to false needs "-v=false".
    if (!hasValue) r.value = "true";
  } else if (!hasValue) {
    if (i >= args.size()) {
      r.err = Errorf("flag needs an argument: -%s", r.name);
      return r;
    }
    // The next argument is taken whatever it looks like, so "-n -5" gives n the value "-5".
    r.value = args[i++];
  }
  return r;
}

}  // namespace

// One shared instance, which Parse compares against to tell a help request from a failure. It is
// never deleted, so it stays valid during static destruction.
const Error& ErrHelp() {
  static const auto* err = new Error(errors::Sentinel("flag: help requested"));
  return *err;
}

// Built at the first call, which the language makes thread-safe, so flags can be added from static
// initializers of other translation units. Never deleted. The mutex inside it guards the fields,
// not this function.
packageState& state() {
  static auto* s = [] {
    auto* p = new packageState;
    // The help flag occupies "h" and "help" in the standard set, so another flag under either name
    // makes ParseWithErr fail with "duplicate flag".
    p->standardSet = NewBasicSet("", {std::make_shared<helpFlag>()});
    p->registeredSets.push_back(p->standardSet);
    return p;
  }();
  return *s;
}

std::string alternativeName(const Flag& f) {
  auto* alt = dynamic_cast<const alternativeNamer*>(&f);
  return alt != nullptr ? alt->AlternativeName() : std::string();
}

std::shared_ptr<Flag> Bool(std::string name, bool* target, bool def, std::string description,
                           std::string usage) {
  return std::make_shared<boolFlag>(std::move(name), target, def, std::move(description),
                                    std::move(usage));
}

std::shared_ptr<Flag> Int(std::string name, int64_t* target, int64_t def, std::string description,
                          std::string usage) {
  return std::make_shared<intFlag>(std::move(name), target, def, std::move(description),
                                   std::move(usage));
}

std::shared_ptr<Flag> String(std::string name, std::string* target, std::string def,
                             std::string description, std::string usage) {
  return std::make_shared<stringFlag>(std::move(name), target, std::move(def),
                                      std::move(description), std::move(usage));
}

std::shared_ptr<Flag> Duration(std::string name, quelt::Duration* target, quelt::Duration def,
                               std::string description, std::string usage) {
  return std::make_shared<durationFlag>(std::move(name), target, def, std::move(description),
                                        std::move(usage));
}

std::shared_ptr<Flag> ByteSize(std::string name, int64_t* target, int64_t def,
                               std::string description, std::string usage) {
  return std::make_shared<byteSizeFlag>(std::move(name), target, def, std::move(description),
                                        std::move(usage));
}

std::shared_ptr<Flag> Address(std::string name, address::Address* target, address::Address def,
                              std::string description, std::string usage) {
  return std::make_shared<addressFlag>(std::move(name), target, std::move(def),
                                       std::move(description), std::move(usage));
}

std::shared_ptr<Flag> ListenAddress(std::string name, address::Address* target,
                                    address::Address def, std::string description,
                                    std::string usage) {
  return std::make_shared<addressFlag>(std::move(name), target, std::move(def),
                                       std::move(description), std::move(usage), true);
}

std::shared_ptr<Flag> AddressList(std::string name, std::vector<address::Address>* target,
                                  std::vector<address::Address> def, std::string description,
                                  std::string usage,
                                  Result<address::Address> (*parse)(std::string_view)) {
  // A null parse means plain addresses; the caller may pass another parser for the elements.
  if (parse == nullptr) parse = address::New;
  return std::make_shared<listFlag<address::Address>>(
      std::move(name), target, std::move(def), std::move(description), std::move(usage), parse,
      [](const address::Address& a) { return a.String(); });
}

// The default validation accepts everything, so Validate can call validate_ without testing it;
// SetValidate keeps that true by refusing an empty function.
BasicSet::BasicSet(std::string name, std::vector<std::shared_ptr<Flag>> flags)
    : name_(std::move(name)), flags_(std::move(flags)), validate_([] { return Error(); }) {}

void BasicSet::Add(std::vector<std::shared_ptr<Flag>> flags) {
  std::lock_guard lock(m_);
  flags_.insert(flags_.end(), flags.begin(), flags.end());
}

void BasicSet::SetUsageHeader(std::string header) {
  std::lock_guard lock(m_);
  header_ = std::move(header);
}

void BasicSet::SetUsageFooter(std::string footer) {
  std::lock_guard lock(m_);
  footer_ = std::move(footer);
}

void BasicSet::SetValidate(std::function<Error()> validate) {
  if (!validate) Panic("flag: nil validation function");
  std::lock_guard lock(m_);
  validate_ = std::move(validate);
}

// Returns a sorted copy: by lowercased name, then by the name as written, then in the order added.
// The names "b", "B", "a" come out as a, B, b, since 'B' sorts before 'b'.
std::vector<std::shared_ptr<Flag>> BasicSet::Flags() const {
  std::vector<std::shared_ptr<Flag>> flags;
  {
    // Held for the copy only; Name() of each flag and the sorting run without the lock.
    std::lock_guard lock(m_);
    flags = flags_;
  }
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(flags.size());
  std::vector<size_t> order(flags.size());
  for (size_t i = 0; i < flags.size(); i++) {
    std::string name = flags[i]->Name();
    keys.emplace_back(lower(name), std::move(name));
    order[i] = i;
  }
  // Sorts indices rather than flags, so each name is fetched and lowered once and not at every
  // comparison.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<std::shared_ptr<Flag>> sorted;
  sorted.reserve(flags.size());
  for (size_t i : order) sorted.push_back(flags[i]);
  return sorted;
}

std::string BasicSet::Name() const {
  std::lock_guard lock(m_);
  return name_;
}

std::string BasicSet::UsageFooter() const {
  std::lock_guard lock(m_);
  return footer_;
}

std::string BasicSet::UsageHeader() const {
  std::lock_guard lock(m_);
  return header_;
}

Error BasicSet::Validate() {
  // The validation function runs with the lock held, so a change to the set from another thread
  // waits until it returns.
  std::lock_guard lock(m_);
  return validate_();
}

std::shared_ptr<BasicSet> NewBasicSet(std::string name, std::vector<std::shared_ptr<Flag>> flags) {
  return std::make_shared<BasicSet>(std::move(name), std::move(flags));
}

void Add(std::vector<std::shared_ptr<Flag>> flags) { state().standardSet->Add(std::move(flags)); }

// Names the standard set, which starts with an empty name. It takes that set's own mutex, not the
// one of the package state.
void SetName(std::string name) {
  auto& set = *state().standardSet;
  std::lock_guard lock(set.m_);
  set.name_ = std::move(name);
}

// Sets are validated in the order they were added here, after the standard set. One added after
// ParseWithErr took its copy has no effect on parsing.
void AddSet(std::shared_ptr<Set> set) {
  if (set == nullptr) Panic("flag: nil flag set");
  auto& s = state();
  std::lock_guard lock(s.m);
  s.registeredSets.push_back(std::move(set));
}

void SetGlobalHeader(std::string header) {
  auto& s = state();
  std::lock_guard lock(s.m);
  s.globalHeader = std::move(header);
}

// Works in phases: build the name table, read all arguments, store the rest, parse the values,
// validate. A syntax error, an unknown flag or a help request therefore returns before any target
// has changed.
Error ParseWithErr() {
  auto& s = state();
  std::vector<std::shared_ptr<Set>> sets;
  nameTable known;
  {
    std::lock_guard lock(s.m);
    if (s.parsed) return errors::New("parse called twice");
    // Set before the table is built, so a call that fails on a duplicate flag uses up the single
    // allowed call as well.
    s.parsed = true;
    // Validation below uses this copy without holding the state's lock, so validation functions
    // may call RemainingArgs, which takes it.
    sets = s.registeredSets;
    auto [table, err] = allKnownFlags(sets);
    if (err) return err;
    known = std::move(table);
  }

  const auto& all = Args();
  // Drops the program name; the test for an empty list avoids stepping past its end.
  std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  std::map<std::string, std::pair<std::shared_ptr<Flag>, std::string>> given;
  size_t i = 0;
  for (;;) {
    readResult r = readOne(known, args, i);
    if (r.err) return r.err;
    if (r.stop) break;
    // Keyed by the name as written: for "-n 1 -n 2" only "2" is kept, and the first value is never
    // parsed or checked.
    given[r.name] = {std::move(r.flag), std::move(r.value)};
  }
  {
    std::lock_guard lock(s.m);
    // With "-n 5 x -v", reading stops at i = 2 and leaves "x" and "-v", although "-v" looks like a
    // flag. Stored before the values are parsed, so it is available even when one of them is
    // invalid.
    s.remainingArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  }

  // Goes in the order of the names, not of the command line. The first failure returns at once,
  // and targets parsed before it keep their new values.
  for (const auto& [name, entry] : given) {
    if (Error err = entry.first->Parse(entry.second)) return Errorf("%s: %w", name, err);
  }
  // Runs after every value is in place, so a validation may compare several flags, including those
  // of other sets.
  for (const auto& set : sets) {
    if (Error err = set->Validate()) return err;
  }
  return {};
}

// The variant for main functions: it returns only on success. Help exits with status 0, any other
// error with status 1 after the message on standard error; both print the usage text.
void Parse() {
  Error err = ParseWithErr();
  if (!err) return;
  if (err == ErrHelp()) {
    Usage();
    Exit(0);
  }
  std::string text = Sprintf("Error parsing command-line flags: %s\n\nUsage:\n\n", err);
  std::fwrite(text.data(), 1, text.size(), stderr);
  Usage();
  Exit(1);
}

std::vector<std::string> RemainingArgs() {
  auto& s = state();
  std::lock_guard lock(s.m);
  return s.remainingArgs;
}

// Builds usage text only: the variable is read to describe its present state, and applying it as a
// default is left to the caller. A variable that is set but empty is checked like any other value.
std::string AddressEnvUsage(std::string_view flagName, std::string_view envName) {
  std::string status = "currently unset";
  if (const char* value = std::getenv(std::string(envName).c_str())) {
    auto [addr, err] = address::New(value);
    status = Sprintf(
        err ? "current value \"%s\", which is invalid" : "current value \"%s\", which is valid",
        value);
  }
  return Sprintf(
      "The value of the flag -%s should either take the form \"hostname[:port]\" or be a "
      "web-socket URI \"ws://host/path\". The default value can be specified using the "
      "environment variable %s (%s).",
      flagName, envName, status);
}

}  // namespace quelt::flag
