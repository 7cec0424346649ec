/*
 * Builds the help text of the registered flag sets in one string and writes it to stderr with a
 * single call. Usage holds the lock on the shared state throughout, so the sets are walked and the
 * text is written under it. The global header is wrapped first and given its bold escapes
 * afterwards, so the escapes take no part in the line lengths.
 */
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "flag/columns.h"
#include "flag/flag.h"
#include "flag/package_state.h"
#include "platform/term/term.h"

namespace quelt::flag {
namespace {

constexpr size_t kDefaultWidth = 80;

// Decided once: the answer must not change between two usage texts of one process.
bool useBold() {
  static const bool bold = [] {
    const char* t = std::getenv("TERM");
    if (t != nullptr && std::string_view(t) == "dumb") return false;
    return term::IsTerminal(1);
  }();
  return bold;
}

std::string bold(std::string_view text) {
  if (!useBold()) return std::string(text);
  return "\x1b[1m" + std::string(text) + "\x1b[0m";
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. When bold is off, Usage passes equal from and to,
  // and searching from the same place again would never end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

void Usage() {
  auto& s = state();
  std::lock_guard lock(s.m);

  // The width of a terminal that reports none (a fresh pseudo-terminal) is as unknown as that
  // of a file.
  int columns = term::Width(0);
  // Zero or a negative number of columns gives 80; 120 columns give 120.
  size_t width = columns > 0 ? static_cast<size_t>(columns) : kDefaultWidth;
  auto wrap = [width](std::string_view text) { return term::WrapString(text, width); };

  std::string out;
  if (!s.globalHeader.empty()) {
    std::string header = wrap(s.globalHeader);
    replaceAll(header, "\nUsage:", "\n" + bold("Usage") + ":");
    out += header + "\n\n";
  }
  for (const auto& set : s.registeredSets) {
    if (std::string name = set->Name(); !name.empty()) out += bold(name) + "\n";
    if (std::string header = set->UsageHeader(); !header.empty()) out += wrap(header) + "\n\n";
    if (auto flags = set->Flags(); !flags.empty()) {
      // Each set has its own table, so a long flag name widens the columns of its own set only.
      columnWriter table(12, 2, ' ');
      for (const auto& f : flags) {
        std::string names = "-" + f->Name();
        if (std::string alt = alternativeName(*f); !alt.empty()) names += ", -" + alt;
        table.Write("  " + names + "\t" + f->Description() + "\n");
      }
      out += table.Flush() + "\n";
    }
    for (const auto& f : set->Flags()) {
      if (std::string usage = f->Usage(); !usage.empty()) out += wrap(usage) + "\n\n";
    }
    if (std::string footer = set->UsageFooter(); !footer.empty()) out += wrap(footer) + "\n\n";
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quelt::flag
