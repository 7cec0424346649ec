/*
 * Decodes MessagePack by letting msgpack-c parse one value per call and judging it on the way.
 * Each public read picks a sink for its result type and calls next, which runs the parser over the
 * borrowed bytes with a fresh Visitor. The Visitor compares what it meets with the requested shape
 * and kinds, then passes accepted scalars to the sink or stops the parse with an error. next moves
 * the offset past the value, or stores the error so that later calls to it return it at once. The
 * sink's contents are handed out after success alone.
 */
#include "metrics/encoder/decoder.h"

#include <cstdint>
#include <limits>

#include "metrics/encoder/encoder.h"
#include "msgpack/null_visitor.hpp"
#include "msgpack/unpack.hpp"
#include "platform/base/fmt.h"

namespace quelt::encoder {

namespace internal {

// Where a visitor puts the values it accepts. Only the kinds it was asked for arrive here.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void reserve(size_t) {}
  virtual void put(Any&& value) = 0;
  virtual void putText(std::string_view text, bool /*isKey*/) { put(Any(text)); }
  virtual void putBytes(std::string_view bytes) { put(Any(quelt::Bytes{std::string(bytes)})); }
};

}  // namespace internal

namespace {

using internal::Shape;
using internal::Sink;

// The bounds differ in signedness so that one pair can hold both INT64_MIN and UINT64_MAX.
struct IntRange {
  int64_t min;
  uint64_t max;
};

// The range of an integer kind, or false for a kind that is not read from a MessagePack
// integer.
bool rangeOf(Kind kind, IntRange* r) {
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kMax64 = std::numeric_limits<int64_t>::max();
  switch (kind) {
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kDuration:
      *r = {kMin64, kMax64};
      return true;
    case Kind::kInt8:
      *r = {INT8_MIN, INT8_MAX};
      return true;
    case Kind::kInt16:
      *r = {INT16_MIN, INT16_MAX};
      return true;
    case Kind::kInt32:
      *r = {INT32_MIN, INT32_MAX};
      return true;
    case Kind::kUint:
    case Kind::kUint64:
      *r = {0, std::numeric_limits<uint64_t>::max()};
      return true;
    case Kind::kUint8:
      *r = {0, UINT8_MAX};
      return true;
    case Kind::kUint16:
      *r = {0, UINT16_MAX};
      return true;
    case Kind::kUint32:
      *r = {0, UINT32_MAX};
      return true;
    default:
      return false;
  }
}

// An integer already known to fit the kind's range: s when signed, u otherwise.
Any makeInteger(Kind kind, int64_t s, uint64_t u) {
  // The narrowing casts lose nothing, because the visitor has checked the value against rangeOf
  // first.
  switch (kind) {
    case Kind::kInt:
      return Any(Int(s));
    case Kind::kInt8:
      return Any(static_cast<int8_t>(s));
    case Kind::kInt16:
      return Any(static_cast<int16_t>(s));
    case Kind::kInt32:
      return Any(static_cast<int32_t>(s));
    case Kind::kInt64:
      return Any(s);
    case Kind::kDuration:
      return Any(Duration(s));
    case Kind::kUint:
      return Any(Uint(u));
    case Kind::kUint8:
      return Any(static_cast<uint8_t>(u));
    case Kind::kUint16:
      return Any(static_cast<uint16_t>(u));
    case Kind::kUint32:
      return Any(static_cast<uint32_t>(u));
    default:
      return Any(u);
  }
}

uint64_t getBigEndian(const char* in, int bytes) {
  uint64_t v = 0;
  // The cast to uint8_t keeps a byte such as 0x80 from being sign-extended and setting the higher
  // bits of v. The bytes 00 01 51 80 give 86400.
  for (int i = 0; i < bytes; i++) v = (v << 8) | static_cast<uint8_t>(in[i]);
  return v;
}

// A msgpack-c visitor that accepts exactly one value of the expected shape and hands its
// scalars to a sink. Returning false stops the parse; err then says why.
class Visitor : public msgpack::null_visitor {
 public:
  Visitor(Shape shape, Kind first, Kind second, size_t remaining, Sink& sink)
      : shape_(shape), first_(first), second_(second), remaining_(remaining), sink_(sink) {}

  Error err;

  bool visit_nil() {
    if (wanted() != Kind::kNull) return mismatch("nil");
    sink_.put(Any());
    return true;
  }
  bool visit_boolean(bool v) {
    if (wanted() != Kind::kBool) return mismatch("bool");
    sink_.put(Any(v));
    return true;
  }
  bool visit_positive_integer(uint64_t v) {
    const Kind k = wanted();
    IntRange r;
    if (!rangeOf(k, &r)) return mismatch("integer");
    if (v > r.max) return overflow(Any(v), k);
    // For a signed kind v is at most INT64_MAX here, so the cast is exact; for an unsigned kind
    // makeInteger ignores it.
    sink_.put(makeInteger(k, static_cast<int64_t>(v), v));
    return true;
  }
  // msgpack-c reports every value of the signed formats here, the positive ones too.
  bool visit_negative_integer(int64_t v) {
    // Forwarding lets a signed format fill an unsigned kind: an int 16 holding 5 is accepted as
    // uint8.
    if (v >= 0) return visit_positive_integer(static_cast<uint64_t>(v));
    const Kind k = wanted();
    IntRange r;
    if (!rangeOf(k, &r)) return mismatch("integer");
    // v is below zero here, so every unsigned kind, whose min is 0, ends in overflow.
    if (v < r.min) return overflow(Any(v), k);
    sink_.put(makeInteger(k, v, 0));
    return true;
  }
  bool visit_float32(float v) {
    const Kind k = wanted();
    // Widening to double is exact, whereas visit_float64 refuses a float 64 for kFloat32, where
    // narrowing could round it.
    if (k == Kind::kFloat64) {
      sink_.put(Any(static_cast<double>(v)));
    } else if (k == Kind::kFloat32) {
      sink_.put(Any(v));
    } else {
      return mismatch("float32");
    }
    return true;
  }
  bool visit_float64(double v) {
    if (wanted() != Kind::kFloat64) return mismatch("float64");
    sink_.put(Any(v));
    return true;
  }
  bool visit_str(const char* v, uint32_t size) {
    if (wanted() != Kind::kString) return mismatch("string");
    sink_.putText(std::string_view(v, size), inKey_);
    return true;
  }
  bool visit_bin(const char* v, uint32_t size) {
    if (wanted() != Kind::kBytes) return mismatch("binary");
    sink_.putBytes(std::string_view(v, size));
    return true;
  }
  // v starts with the extension's type byte; size counts it.
  bool visit_ext(const char* v, uint32_t size) {
    if (wanted() != Kind::kTime) return mismatch("extension");
    const auto type = static_cast<int8_t>(v[0]);
    // 17 is the type byte plus the 16-byte body that EncodeTime writes, so the reads up to v + 16
    // below stay within the extension.
    if (type != kTimeExtType || size != 17) {
      return fail(Errorf("msgpack: expected time.Time, found extension type %d of %d bytes", type,
                         size - 1));
    }
    const auto sec = static_cast<int64_t>(getBigEndian(v + 1, 8));
    const auto nsec = static_cast<uint32_t>(getBigEndian(v + 9, 4));
    // Going through uint32_t restores the sign from the 32-bit pattern: 0xfffeae80 becomes -86400,
    // which the check below refuses.
    const auto offset = static_cast<int32_t>(static_cast<uint32_t>(getBigEndian(v + 13, 4)));
    if (nsec > 999999999) return fail(Errorf("msgpack: time nanoseconds %d out of range", nsec));
    if (offset < -kMaxZoneOffset || offset > kMaxZoneOffset) {
      return fail(Errorf("msgpack: time zone offset %d out of range", offset));
    }
    const Time t = Time::Unix(sec, nsec);
    sink_.put(Any(offset == 0 ? t : t.In(FixedZone("", offset))));
    return true;
  }
  bool start_array(uint32_t n) {
    // Depth must be 0, so a list inside a list or map is refused even when a list was asked for.
    if (depth_ != 0 || shape_ != Shape::kList) return mismatch("array");
    // Each element takes at least one byte.
    if (n > remaining_) return fail(Errorf("msgpack: array length %d exceeds the input", n));
    // Reserving comes after the length check; otherwise a five-byte input claiming 4294967295
    // elements would ask for memory for all of them.
    sink_.reserve(n);
    depth_++;
    return true;
  }
  bool end_array() {
    depth_--;
    return true;
  }
  bool start_map(uint32_t n) {
    if (depth_ != 0 || shape_ != Shape::kMap) return mismatch("map");
    // A pair takes at least two bytes. Halving remaining_ avoids doubling n, which would wrap in
    // 32 bits: 0x80000000 * 2 is 0.
    if (n > remaining_ / 2) return fail(Errorf("msgpack: map length %d exceeds the input", n));
    sink_.reserve(n);
    depth_++;
    return true;
  }
  bool start_map_key() {
    inKey_ = true;
    return true;
  }
  bool start_map_value() {
    inKey_ = false;
    return true;
  }
  bool end_map() {
    depth_--;
    return true;
  }
  void parse_error(size_t /*parsedOffset*/, size_t errorOffset) {
    // A reason already set by the visitor is more exact than this one and is kept.
    if (!err) err = Errorf("msgpack: invalid data at offset %d", errorOffset);
  }
  void insufficient_bytes(size_t /*parsedOffset*/, size_t /*errorOffset*/) {
    if (!err) err = errors::New("msgpack: unexpected end of data");
  }

 private:
  // The kind expected for a scalar here; kError (which nothing decodes to) where a list or map
  // is expected.
  Kind wanted() const {
    // Elements sit at depth 1. For a list or map at depth 0 the answer is kError, which satisfies
    // no visit method's test, so a bare scalar there ends in mismatch.
    switch (shape_) {
      case Shape::kScalar:
        return first_;
      case Shape::kList:
        return depth_ == 1 ? first_ : Kind::kError;
      case Shape::kMap:
        return depth_ == 1 ? (inKey_ ? first_ : second_) : Kind::kError;
    }
    return Kind::kError;
  }

  bool fail(Error e) {
    err = std::move(e);
    return false;
  }

  bool mismatch(std::string_view found) {
    std::string_view expected;
    if (depth_ == 0 && shape_ == Shape::kList) {
      expected = "array";
    } else if (depth_ == 0 && shape_ == Shape::kMap) {
      expected = "map";
    } else {
      expected = KindName(wanted());
    }
    return fail(Errorf("msgpack: expected %s, found %s", expected, found));
  }

  bool overflow(const Any& v, Kind k) {
    return fail(Errorf("msgpack: integer %d overflows %s", v, KindName(k)));
  }

  const Shape shape_;
  const Kind first_;
  const Kind second_;
  // Bytes from the start of this value, its own header included; an upper bound on the elements
  // that can follow, not an exact one.
  const size_t remaining_;
  Sink& sink_;
  // 0 outside a container, 1 inside; nested containers are refused, so it goes no higher.
  int depth_ = 0;
  bool inKey_ = false;
};

struct AnySink final : Sink {
  Any value;
  void put(Any&& v) override { value = std::move(v); }
};

struct StringSink final : Sink {
  std::string value;
  void put(Any&&) override {}
  void putText(std::string_view text, bool) override { value.assign(text); }
};

// Keeps the view it is given, which points into the decoder's input, so nothing is copied.
struct BytesViewSink final : Sink {
  std::string_view value;
  void put(Any&&) override {}
  void putBytes(std::string_view bytes) override { value = bytes; }
};

struct ListSink final : Sink {
  std::vector<Any> values;
  void reserve(size_t n) override { values.reserve(n); }
  void put(Any&& v) override { values.push_back(std::move(v)); }
};

struct StringListSink final : Sink {
  std::vector<std::string> values;
  void reserve(size_t n) override { values.reserve(n); }
  void put(Any&&) override {}
  void putText(std::string_view text, bool) override { values.emplace_back(text); }
};

struct StringMapSink final : Sink {
  std::vector<std::pair<std::string, std::string>> pairs;
  void reserve(size_t n) override { pairs.reserve(n); }
  void put(Any&&) override {}
  // The parser reports a key before its value, so a key opens a pair and the value fills the last
  // one: {"a", ""} becomes {"a", "b"}. Without that order back() would meet an empty vector.
  void putText(std::string_view text, bool isKey) override {
    if (isKey) {
      pairs.emplace_back(std::string(text), std::string());
    } else {
      pairs.back().second.assign(text);
    }
  }
};

}  // namespace

Error Decoder::next(Sink& sink, Shape shape, Kind first, Kind second) {
  if (err_) return err_;
  Visitor v(shape, first, second, data_.size() - off_, sink);
  // The parser moves this copy. off_ follows after success alone, so after a failure Offset()
  // still gives the start of the value that failed.
  size_t off = off_;
  bool ok = false;
  try {
    ok = msgpack::parse(data_.data(), data_.size(), off, v);
  } catch (const msgpack::unpack_error&) {
    // msgpack-c throws for a few impossible lengths instead of reporting them.
    v.err = Errorf("msgpack: invalid data at offset %d", off_);
  }
  if (!ok) {
    err_ = v.err ? v.err : Errorf("msgpack: invalid data at offset %d", off_);
    return err_;
  }
  off_ = off;
  return Error();
}

Result<Any> Decoder::DecodeValue(Kind kind) {
  // kError is also what wanted() answers where no scalar may stand, so it cannot be requested.
  // This refusal bypasses next and leaves err_ and off_ as they were.
  if (kind == Kind::kError || kind == Kind::kObject) {
    return {Any(), Errorf("msgpack: cannot decode a value of kind %s", KindName(kind))};
  }
  AnySink sink;
  if (Error err = next(sink, Shape::kScalar, kind)) return {Any(), err};
  return {std::move(sink.value), Error()};
}

Result<std::string> Decoder::DecodeString() {
  StringSink sink;
  if (Error err = next(sink, Shape::kScalar, Kind::kString)) return {std::string(), err};
  return {std::move(sink.value), Error()};
}

Result<std::string> Decoder::DecodeBytes() {
  auto [view, err] = DecodeBytesView();
  return {std::string(view), err};
}

Result<std::string_view> Decoder::DecodeBytesView() {
  BytesViewSink sink;
  if (Error err = next(sink, Shape::kScalar, Kind::kBytes)) return {std::string_view(), err};
  return {sink.value, Error()};
}

Result<Time> Decoder::DecodeTime() {
  AnySink sink;
  if (Error err = next(sink, Shape::kScalar, Kind::kTime)) return {Time(), err};
  // The visitor lets nothing but a kTime value through for this read, so TimeValue() meets the
  // right kind.
  return {sink.value.TimeValue(), Error()};
}

Result<std::vector<std::string>> Decoder::DecodeStringList() {
  StringListSink sink;
  if (Error err = next(sink, Shape::kList, Kind::kString)) return {{}, err};
  return {std::move(sink.values), Error()};
}

Result<std::vector<Any>> Decoder::DecodeList(Kind element) {
  if (element == Kind::kError || element == Kind::kObject) {
    return {{}, Errorf("msgpack: cannot decode a value of kind %s", KindName(element))};
  }
  ListSink sink;
  // Elements read before a failure stay in the sink and are dropped with it.
  if (Error err = next(sink, Shape::kList, element)) return {{}, err};
  return {std::move(sink.values), Error()};
}

Result<std::vector<std::pair<std::string, std::string>>> Decoder::DecodeStringMap() {
  StringMapSink sink;
  // Both kinds are spelled out: with the default second kind, kNull, the map's values would have
  // to be nil.
  if (Error err = next(sink, Shape::kMap, Kind::kString, Kind::kString)) return {{}, err};
  return {std::move(sink.pairs), Error()};
}

}  // namespace quelt::encoder
