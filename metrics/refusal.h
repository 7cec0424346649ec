#pragma once

// Why a point, or the points of a call, were not taken: typed failures that the pipeline
// returns and the front doors map to their own statuses and counters. Nothing here depends on
// a transport; nothing classifies an error by its text.

#include <string>

#include "platform/base/error.h"

namespace quelt::metrics {

enum class Refused {
  kConversion,  // bytes or values that make no point (the decoder's)
  kValidation,  // a point that breaks the rules of names, tags or fields
  kUnwritable,  // a valid point InfluxDB cannot store, or a field given two types in one call
  kQueueFull,   // the memory queue has no room now: the caller may try again
  kSpoolFull,   // the spool has no room now: the caller may try again
  kSpoolIO,     // the spool failed to write or sync
  kClosed,      // the pipeline is stopping
};

// The label a refusal is counted under on the metrics page: "conversion", "validation",
// "unwritable", "queue", "spool" (full or failing), "closed".
const char* ReasonLabel(Refused kind);

// Whether a client that retries the same call later may see it taken (room in a queue or a
// spool); the doors answer these with a status the client backs off on.
bool Retryable(Refused kind);

// A refusal: its kind and its text, with the cause it wraps (whose text the message includes
// when the text was made with it; see Refuse).
class RefusalError final : public ErrorImpl {
 public:
  RefusalError(Refused kind, std::string text, Error cause)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}

  Refused Kind() const { return kind_; }
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }
  std::string TypeName() const override { return "*metrics.RefusalError"; }

 private:
  const Refused kind_;
  const std::string text_;
  const Error cause_;
};

// A refusal with text as its whole message; cause (optional) is kept for errors::Is and As.
Error Refuse(Refused kind, std::string text, Error cause = {});

// The refusal in err's chain, or null.
const RefusalError* RefusalOf(const Error& err);

}  // namespace quelt::metrics
