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

namespace quelt::metricsdbrpc {
namespace {

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLen = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// The nesting the generated parser allows for groups inside unknown fields.
constexpr int kMaxGroupDepth = 100;

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    p += n + 1;
  }
  return true;
}

// A cursor over one message's bytes. Every read returns false on malformed input.
class reader {
 public:
  explicit reader(std::string_view b)
      : p_(reinterpret_cast<const uint8_t*>(b.data())), end_(p_ + b.size()) {}

  bool done() const { return p_ == end_; }

  bool varint(uint64_t& out) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      uint8_t b = *p_++;
      v |= uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) {
        out = v;
        return true;
      }
    }
    return false;
  }

  // A tag: at most 5 bytes, a field number other than 0 and a wire type that exists.
  bool tag(uint32_t& field, uint32_t& wire) {
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ == end_) return false;
      uint8_t b = *p_++;
      v |= uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) {
        // Bits beyond 32 are dropped, as the generated parser drops them.
        const auto t = static_cast<uint32_t>(v);
        field = t >> 3;
        wire = t & 7;
        return field != 0 && wire != 6 && wire != 7;
      }
    }
    return false;
  }

  bool fixed64(uint64_t& out) {
    if (end_ - p_ < 8) return false;
    std::memcpy(&out, p_, 8);
    p_ += 8;
    return true;
  }

  bool bytes(std::string_view& out) {
    uint64_t n = 0;
    for (int i = 0;; ++i) {
      if (i == 5 || p_ == end_) return false;
      uint8_t b = *p_++;
      n |= uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    if (n > static_cast<uint64_t>(end_ - p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

  bool text(std::string_view& out) { return bytes(out) && validUTF8(out); }

  // Skips the value of a field that this message does not know, or whose wire type is not its
  // own. An end of group here has no start.
  bool skip(uint32_t field, uint32_t wire, int depth = 0) {
    uint64_t v;
    std::string_view s;
    switch (wire) {
      case kVarint:
        return varint(v);
      case kFixed64:
        return fixed64(v);
      case kLen:
        return bytes(s);
      case kFixed32:
        if (end_ - p_ < 4) return false;
        p_ += 4;
        return true;
      case kStartGroup: {
        if (depth >= kMaxGroupDepth) return false;
        for (;;) {
          uint32_t f, w;
          if (!tag(f, w)) return false;
          if (w == kEndGroup) return f == field;
          if (!skip(f, w, depth + 1)) return false;
        }
      }
      default:
        return false;
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Seconds and nanos of a Timestamp or Duration message, merged into what was read before.
bool parseSecondsNanos(std::string_view b, int64_t& sec, int32_t& nanos) {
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
  std::string_view text;
  int64_t sec = 0;
  int32_t nanos = 0;
};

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
      return {Any(), Errorf("unsupported value type: %T", Any())};
  }
}

// The field value of a raw Value: getValue then convertType, with the conversions that keep
// the carried value as it is done directly.
Result<Any> fieldValue(const rawValue& v) {
  using V = ::metricsdb::Value;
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
  return *err;
}

Result<metrics::Point> DecodePoint(std::string_view bytes, size_t maxKeys) {
  // Scratch space of this thread, kept between calls so that a point costs no allocation here;
  // the entries point into bytes and are dropped before returning.
  thread_local std::vector<fieldEntry> wireFields;
  thread_local std::vector<tagEntry> wireTags;
  constexpr size_t kKeptEntries = 1024;
  if (wireFields.capacity() > kKeptEntries) std::vector<fieldEntry>().swap(wireFields);
  if (wireTags.capacity() > kKeptEntries) std::vector<tagEntry>().swap(wireTags);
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
      hasTimestamp = true;
      ok = r.bytes(m) && parseSecondsNanos(m, sec, nanos);
    } else {
      ok = r.skip(f, w);
    }
    if (!ok) return {metrics::Point(), ErrMalformedPoint()};
  }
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
  return {metrics::Point::fromValidMaps(std::string(name), std::move(fields), std::move(tags),
                                        timestamp),
          {}};
}

}  // namespace quelt::metricsdbrpc
