#pragma once

// The binary form of points and fields: a MessagePack stream of typed values (see
// metrics/encoder/encoder.h for the form of each value).
//
//   fields: an array of the keys (str), an array of their type codes (uint 8, the valueType
//           codes), then one value per key in key order, each in its kind's own form
//   point:  the name (str), the encoded fields (bin), the tags (a map of str to str), the
//           timestamp (the time extension)
//
// Every encoding is a stream of its own, so the fields inside a point decode on their own too.
// Encoding and decoding keep no state and may run on any thread at once.

#include <string>
#include <string_view>

#include "metrics/encoder/decoder.h"
#include "metrics/metrics.h"
#include "platform/base/any.h"
#include "platform/base/error.h"

namespace quelt::metrics {

// The encoded point. The null point encodes as its empty name, maps and zero timestamp, which
// do not decode into a point.
Result<std::string> EncodeBinary(const Point& point);

// Decodes an encoded point and validates it as RawPoint does. On success into is replaced by
// the new point; on any error it is left as it was. Bytes after the point are ignored.
Error DecodeBinary(Point& into, std::string_view bytes);

// The encoded fields; "unsupported value type: %T" for a value of none of the fifteen kinds.
Result<std::string> EncodeBinary(const Fields& fields);

// Decodes encoded fields without validating them. A failure to read the key or code list, or
// lists of different lengths ("the number of keys (%d) does not equal the number of values
// (%d)"), leave into as it was. Otherwise into is replaced by a new map that receives the
// values in stream order; a failing value ("unable to decode value for key %s: %w") ends the
// decoding, and the entries decoded before it stay.
Error DecodeBinary(Fields& into, std::string_view bytes);

// Reads one field value of the given kind from the stream: "error decoding type %s: %w" with
// the code's name and the cause, which is "unknown type code" for a code above 14.
Result<Any> Decode(valueType type, encoder::Decoder& decoder);

}  // namespace quelt::metrics
