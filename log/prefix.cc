/*
 * Puts prefixes in front of lines by joining formats and value lists, leaving the rendering to the
 * destination. PrefixWithV folds nested prefixes into one wrapper when it is built, while PrintfV
 * resolves SwapLoggers on each call and so follows replacements.
 */
#include "log/log.h"

namespace quelt::log {

bool logPrefixWith::loggingToDiscard() const { return isLoggingToDiscard(l_.get()); }

void logPrefixWith::PrintfV(std::string_view format, std::span<const Any> args) {
  // May end up null when a SwapLogger holds null; the discard test below accepts that.
  Interface* dest = l_.get();
  while (auto* s = dynamic_cast<SwapLogger*>(dest)) dest = s->unwrapBorrowed();
  if (isLoggingToDiscard(dest)) return;

  std::string line;
  if (format.empty()) {
    line = format_;
  } else {
    line.reserve(format_.size() + 1 + format.size());
    line.append(format_).append(1, ' ').append(format);
  }
  // Values follow verb order: "[%s]" with "b" and "n=%d" with 3 become "[%s] n=%d" over "b", 3.
  std::vector<Any> values;
  values.reserve(vs_.size() + args.size());
  values.insert(values.end(), vs_.begin(), vs_.end());
  values.insert(values.end(), args.begin(), args.end());
  dest->PrintfV(line, values);
}

Error logPrefixWith::Close() { return closeLog(l_); }

std::shared_ptr<Interface> PrefixWithV(std::shared_ptr<Interface> l, std::string_view format,
                                       std::span<const Any> vs) {
  if (l == nullptr || l == Discard()) return Discard();
  if (format.empty()) return l;
  // Only a direct wrapper is merged. One held by a SwapLogger is not, since it could be replaced
  // later.
  if (auto* inner = dynamic_cast<const logPrefixWith*>(l.get())) {
    std::string merged;
    merged.reserve(inner->format().size() + 1 + format.size());
    merged.append(inner->format()).append(1, ' ').append(format);
    std::vector<Any> values = inner->vs();
    values.insert(values.end(), vs.begin(), vs.end());
    return std::make_shared<logPrefixWith>(std::move(merged), std::move(values), inner->l());
  }
  return std::make_shared<logPrefixWith>(std::string(format),
                                         std::vector<Any>(vs.begin(), vs.end()), std::move(l));
}

}  // namespace quelt::log
