/*
 * Decodes one wire point in two stages. DecodePoint first walks the outer message and gathers the
 * name, the timestamp parts and raw field and tag entries, most of them as views into the input.
 * Only after the last byte is read does it drop repeated keys, convert the field values and the
 * timestamp, and validate the result. Conversion has to wait because later bytes may still replace
 * or extend what earlier ones set. A fault in the encoding gives the one shared ErrMalformedPoint,
 * while a value or rule that fails gives a refusal built around its own error.
 */
#include "metrics/metricsdb/internal/metricsdbrpc/decoder.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics/metricsdb/internal/metricsdbrpc/metricsdbrpc.h"
#include "metrics/refusal.h"
#include "platform/base/fmt.h"
#include "platform/base/keyed.h"
#include "platform/protowire/protowire.h"

namespace quelt::metricsdbrpc {
namespace {

using protowire::kFixed64;
using protowire::kLen;
using protowire::kVarint;
using reader = protowire::Reader;

// Seconds and nanos of a Timestamp or Duration message, merged into what was read before.
bool parseSecondsNanos(std::string_view b, int64_t& sec, int32_t& nanos) {
  // Neither output is reset here, so a part that is absent keeps the caller's value.
  reader r(b);
  while (!r.done()) {
    uint32_t f, w;
    if (!r.tag(f, w)) return false;
    uint64_t v;
    if (f == 1 && w == kVarint) {
      if (!r.varint(v)) return false;
      sec = static_cast<int64_t>(v);
    } else if (f == 2 && w == kVarint) {
      if (!r.varint(v)) return false;
      // Keeps the low 32 bits, because a negative int32 is sent sign-extended to 64 bits: -1
      // arrives as 0xFFFFFFFFFFFFFFFF and becomes -1 again.
      nanos = static_cast<int32_t>(static_cast<uint32_t>(v));
    } else if (!r.skip(f, w)) {
      return false;
    }
  }
  return true;
}

// A Value message as read: the declared type and the oneof member last set (its field number,
// 0 for none).
struct rawValue {
  int32_t type = 0;
  uint32_t member = 0;
  uint64_t bits = 0;  // the varint members and the double's bits
  // Points into the input, so it is good only as long as the bytes given to the decoder.
  std::string_view text;
  int64_t sec = 0;
  int32_t nanos = 0;
};

// Adds to v without clearing it, so a second call on the same rawValue merges the two messages. A
// known field number with an unexpected wire type is skipped like an unknown field.
bool parseValue(std::string_view b, rawValue& v) {
  reader r(b);
  while (!r.done()) {
    uint32_t f, w;
    if (!r.tag(f, w)) return false;
    if (f == 1 && w == kVarint) {
      uint64_t t;
      if (!r.varint(t)) return false;
      v.type = static_cast<int32_t>(static_cast<uint32_t>(t));
    } else if (f >= 2 && f <= 6 && w == kVarint) {
      // The raw varint is stored whole whichever member it belongs to; carried narrows it later
      // according to v.member.
      if (!r.varint(v.bits)) return false;
      v.member = f;
    } else if (f == 7 && w == kFixed64) {
      if (!r.fixed64(v.bits)) return false;
      v.member = f;
    } else if (f == 8 && w == kLen) {
      if (!r.text(v.text)) return false;
      v.member = f;
    } else if ((f == 9 || f == 10) && w == kLen) {
      std::string_view m;
      if (!r.bytes(m)) return false;
      // The same member seen again merges, another member in between starts it afresh. Member 9
      // with seconds 1, then 9 with nanos 5, gives 1 s and 5 ns; with a member 10 between them the
      // seconds are lost and 0 s and 5 ns remain.
      if (v.member != f) {
        v.member = f;
        v.sec = 0;
        v.nanos = 0;
      }
      if (!parseSecondsNanos(m, v.sec, v.nanos)) return false;
    } else if (!r.skip(f, w)) {
      return false;
    }
  }
  return true;
}

// An entry without a key has the empty key, and one without a value keeps member 0, which carried
// refuses.
struct fieldEntry {
  std::string_view key;
  rawValue value;
};

struct tagEntry {
  std::string_view key;
  std::string_view value;
};

bool parseFieldEntry(std::string_view b, fieldEntry& e) {
  reader r(b);
  while (!r.done()) {
    uint32_t f, w;
    if (!r.tag(f, w)) return false;
    if (f == 1 && w == kLen) {
      if (!r.text(e.key)) return false;
    } else if (f == 2 && w == kLen) {
      std::string_view m;
      // Two value parts inside one entry merge in e.value, unlike two entries with the same key,
      // of which the later replaces the earlier.
      if (!r.bytes(m) || !parseValue(m, e.value)) return false;
    } else if (!r.skip(f, w)) {
      return false;
    }
  }
  return true;
}

bool parseTagEntry(std::string_view b, tagEntry& e) {
  reader r(b);
  while (!r.done()) {
    uint32_t f, w;
    if (!r.tag(f, w)) return false;
    if (f == 1 && w == kLen) {
      if (!r.text(e.key)) return false;
    } else if (f == 2 && w == kLen) {
      if (!r.text(e.value)) return false;
    } else if (!r.skip(f, w)) {
      return false;
    }
  }
  return true;
}

// Sorts by key and keeps the last entry of each key, as a map does when a key repeats.
template <class Entry>
void lastOfEachKey(std::vector<Entry>& entries) {
  SortKeepingLastOfEachKey(
      entries, [](const Entry& e) -> const auto& { return e.key; });
}

// The carried value of a raw Value, as getValue gives it.
Result<Any> carried(const rawValue& v) {
  // The labels are the wire field numbers that parseValue stored in v.member.
  switch (v.member) {
    case 2:
      return {Any(static_cast<int32_t>(static_cast<uint32_t>(v.bits))), {}};
    case 3:
      return {Any(static_cast<int64_t>(v.bits)), {}};
    case 4:
      return {Any(static_cast<uint32_t>(v.bits)), {}};
    case 5:
      return {Any(v.bits), {}};
    case 6:
      return {Any(v.bits != 0), {}};
    case 7:
      return {Any(std::bit_cast<double>(v.bits)), {}};
    case 8:
      return {Any(v.text), {}};
    case 9: {
      auto [t, err] = timestampFromParts(v.sec, v.nanos);
      if (err) return {Any(), err};
      return {Any(t), {}};
    }
    case 10: {
      auto [d, err] = durationFromParts(v.sec, v.nanos);
      if (err) return {Any(), err};
      return {Any(d), {}};
    }
    default:
      // Reached when no member was set; the empty Any supplies the type text of the message.
      return {Any(), Errorf("unsupported value type: %T", Any())};
  }
}

// The field value of a raw Value: getValue then convertType, with the conversions that keep
// the carried value as it is done directly.
Result<Any> fieldValue(const rawValue& v) {
  using V = ::metricsdb::Value;
  // Packs member and type into one switch key. The type must stay below 16 or pairs would collide:
  // member 2 with type 16 would give 48, the same as member 3 with type 0. Other types give 0,
  // which matches no case, since the smallest label is at least 48.
  const uint32_t fast =
      v.type >= 0 && v.type < 16 ? v.member * 16 + static_cast<uint32_t>(v.type) : 0;
  switch (fast) {
    case 3 * 16 + V::INT64:
      return {Any(static_cast<int64_t>(v.bits)), {}};
    case 3 * 16 + V::INT:
      return {Any(Int(static_cast<int64_t>(v.bits))), {}};
    case 5 * 16 + V::UINT64:
      return {Any(v.bits), {}};
    case 5 * 16 + V::UINT:
      return {Any(Uint(v.bits)), {}};
    case 6 * 16 + V::BOOL:
      return {Any(v.bits != 0), {}};
    case 7 * 16 + V::FLOAT64:
      return {Any(std::bit_cast<double>(v.bits)), {}};
    case 8 * 16 + V::STRING:
      return {Any(v.text), {}};
    default:
      break;
  }
  // Every other pairing takes the checked route. A value with no member fails here before its
  // declared type is looked at.
  auto [c, err] = carried(v);
  if (err) return {Any(), err};
  return convertType(c, static_cast<::metricsdb::Value_Type>(v.type));
}

// The refusal of a kind whose text is err's, err kept as its cause.
Error refused(metrics::Refused kind, const Error& err) {
  return metrics::Refuse(kind, err.Message(), err);
}

}  // namespace

const Error& ErrMalformedPoint() {
  // A handle without a control block, as errors::Sentinel makes: every call of a stream that
  // copies it shares no reference count.
  static const Error* const err = new Error(std::shared_ptr<const ErrorImpl>(
      std::shared_ptr<const ErrorImpl>(),
      new metrics::RefusalError(metrics::Refused::kConversion, "unable to parse metricsdb.Point",
                                {})));
  // Built once, even if several threads make the first call together, and not deleted, so the
  // reference stays good until the process ends.
  return *err;
}

Result<metrics::Point> DecodePoint(std::string_view bytes, size_t maxKeys) {
  // Scratch space of this thread, kept between calls so that a point costs no allocation here;
  // the entries point into bytes and are dropped before returning.
  thread_local std::vector<fieldEntry> wireFields;
  thread_local std::vector<tagEntry> wireTags;
  constexpr size_t kKeptEntries = 1024;
  // clear() would keep the capacity, so swapping with an empty vector is what releases the memory
  // after an unusually large point.
  if (wireFields.capacity() > kKeptEntries) std::vector<fieldEntry>().swap(wireFields);
  if (wireTags.capacity() > kKeptEntries) std::vector<tagEntry>().swap(wireTags);
  // Entries of an earlier call may view bytes that are gone by now, so they are removed before
  // anything reads the vectors.
  wireFields.clear();
  wireTags.clear();
  std::string_view name;
  bool hasTimestamp = false;
  int64_t sec = 0;
  int32_t nanos = 0;

  reader r(bytes);
  while (!r.done()) {
    uint32_t f, w;
    if (!r.tag(f, w)) return {metrics::Point(), ErrMalformedPoint()};
    bool ok;
    std::string_view m;
    // Checked before the entry is parsed and before repeated keys are dropped, so duplicates count
    // too. With maxKeys 3 the fourth entry finds three stored and is refused.
    if ((f == 2 || f == 3) && w == kLen && maxKeys > 0 &&
        wireFields.size() + wireTags.size() >= maxKeys) {
      return {metrics::Point(),
              refused(metrics::Refused::kConversion,
                      Errorf("too many keys: over %d", static_cast<uint64_t>(maxKeys)))};
    }
    if (f == 1 && w == kLen) {
      ok = r.text(name);
    } else if (f == 2 && w == kLen) {
      ok = r.bytes(m) && parseFieldEntry(m, wireFields.emplace_back());
    } else if (f == 3 && w == kLen) {
      ok = r.bytes(m) && parseTagEntry(m, wireTags.emplace_back());
    } else if (f == 4 && w == kLen) {
      // Even an empty timestamp message counts as present and means zero seconds. The parts live
      // outside the loop, so repeated timestamps merge.
      hasTimestamp = true;
      ok = r.bytes(m) && parseSecondsNanos(m, sec, nanos);
    } else {
      ok = r.skip(f, w);
    }
    if (!ok) return {metrics::Point(), ErrMalformedPoint()};
  }
  // Comes before conversion, so a bad value that a later entry replaces causes no error.
  lastOfEachKey(wireFields);
  lastOfEachKey(wireTags);

  metrics::Fields fields;
  fields.reserve(wireFields.size());
  for (const fieldEntry& e : wireFields) {
    auto [v, err] = fieldValue(e.value);
    if (err) {
      return {metrics::Point(),
              refused(metrics::Refused::kConversion,
                      Errorf("unable to recover value for field %s: %w", std::string(e.key), err))};
    }
    fields.Set(std::string(e.key), std::move(v));
  }

  Time timestamp;
  // Tested after the fields, so a failing field is reported ahead of a missing timestamp.
  if (!hasTimestamp) {
    return {metrics::Point(), refused(metrics::Refused::kConversion,
                                      Errorf("error converting point timestamp: %w",
                                             errors::New("timestamp: nil Timestamp")))};
  }
  if (auto [t, err] = timestampFromParts(sec, nanos); err) {
    return {metrics::Point(), refused(metrics::Refused::kConversion,
                                      Errorf("error converting point timestamp: %w", err))};
  } else {
    timestamp = t;
  }

  metrics::Tags tags;
  tags.reserve(wireTags.size());
  for (const tagEntry& e : wireTags) tags.Set(std::string(e.key), std::string(e.value));

  if (Error err = metrics::validatePointData(name, fields, tags, timestamp)) {
    return {metrics::Point(), refused(metrics::Refused::kValidation, err)};
  }
  // fromValidMaps is reached only after validatePointData has passed, and the maps are moved from
  // here on.
  return {metrics::Point::fromValidMaps(std::string(name), std::move(fields), std::move(tags),
                                        timestamp),
          {}};
}

}  // namespace quelt::metricsdbrpc
