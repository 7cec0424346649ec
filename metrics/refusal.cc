/*
 * Gives each kind of refusal its metrics label, tells which ones a retry may cure, and makes and
 * finds the typed error that carries the kind.
 */
#include "metrics/refusal.h"

#include <utility>

namespace quelt::metrics {

const char* ReasonLabel(Refused kind) {
  switch (kind) {
    case Refused::kConversion:
      return "conversion";
    case Refused::kValidation:
      return "validation";
    case Refused::kUnwritable:
      return "unwritable";
    case Refused::kQueueFull:
      return "queue";
    case Refused::kSpoolFull:
    case Refused::kSpoolIO:
      return "spool";
    case Refused::kClosed:
      return "closed";
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new kind lacks a label.
  return "unknown";
}

// kSpoolIO shares the "spool" label with kSpoolFull but is not retryable.
bool Retryable(Refused kind) { return kind == Refused::kQueueFull || kind == Refused::kSpoolFull; }

Error Refuse(Refused kind, std::string text, Error cause) {
  return errors::Make<RefusalError>(kind, std::move(text), std::move(cause));
}

const RefusalError* RefusalOf(const Error& err) { return errors::As<RefusalError>(err); }

}  // namespace quelt::metrics
