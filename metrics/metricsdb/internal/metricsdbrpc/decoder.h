#pragma once

// A decoder from the wire bytes of one Point message straight to a model point, without the
// generated message in between. It gives what parsing with the generated code and then FromPoint
// give: bytes that the generated parse refuses (truncated or malformed encoding, text that is
// not UTF-8, an unmatched end of group) give ErrMalformedPoint(); bytes that it accepts give
// FromPoint's point or error. When several fields fail, which one is reported is not fixed,
// as it is for FromPoint. Pure; safe from any number of threads.
//
// Every error is a metrics refusal (metrics::RefusalOf) with FromPoint's text: of kind
// kConversion for bytes or values that make no point (ErrMalformedPoint, "unable to recover
// value for field ...", "error converting point timestamp: ..."), of kind kValidation for a
// point that breaks the rules of names, fields, tags or time.

#include <cstddef>
#include <string_view>

#include "metrics/metrics.h"
#include "platform/base/error.h"

namespace quelt::metricsdbrpc {

// "unable to parse metricsdb.Point", a refusal of kind kConversion: compare by identity.
const Error& ErrMalformedPoint();

// A point of more than maxKeys tags and fields together (0: no bound) is refused, of kind
// kConversion, with "too many keys: over <maxKeys>" once the entry past the bound begins.
Result<metrics::Point> DecodePoint(std::string_view bytes, size_t maxKeys = 0);

}  // namespace quelt::metricsdbrpc
