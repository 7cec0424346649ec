/*
 * Turns points and fields into MessagePack streams and back. Encoding borrows a pooled encoder for
 * the length of the call, and a point carries its fields as a nested stream made by the fields
 * overload. Decoding builds local values first and replaces the caller's object late, which is
 * what keeps it unchanged on early errors. The order of the writes in each EncodeBinary must match
 * the order of the reads in its DecodeBinary.
 */
#include "metrics/encoding.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "metrics/encoder/encoder.h"
#include "platform/base/fmt.h"

namespace quelt::metrics {

namespace {

// Decode casts a code straight to Kind, so for 0 to 14 the two numberings must agree.
constexpr uint8_t kMaxTypeCode = 14;

// An encoder from the pool for one encoding, handed back on every way out.
class PooledEncoder {
 public:
  PooledEncoder() : e_(encoder::NewEncoder()) {}
  ~PooledEncoder() { encoder::ReuseEncoder(std::move(e_)); }
  PooledEncoder(const PooledEncoder&) = delete;
  PooledEncoder& operator=(const PooledEncoder&) = delete;
  encoder::Encoder* operator->() const { return e_.get(); }

 private:
  std::unique_ptr<encoder::Encoder> e_;
};

// Sets the entries in key order, so that each Set appends to the sorted map instead of
// inserting into it; among equal keys the later one wins, as with Sets in stream order.
template <class Map, class Entry>
void setAll(Map& map, std::vector<Entry>& entries) {
  const auto byKey = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  // Keys written by EncodeBinary are already in order and skip the sort. The sort must be stable:
  // c=1, a=2, c=3 becomes a=2, c=1, c=3, and the last Set leaves c=3.
  if (!std::is_sorted(entries.begin(), entries.end(), byKey)) {
    std::stable_sort(entries.begin(), entries.end(), byKey);
  }
  map.reserve(entries.size());
  for (auto& [key, value] : entries) map.Set(std::move(key), std::move(value));
}

}  // namespace

// Looks up all type codes before it borrows an encoder, so an unsupported value fails with nothing
// written. The three passes walk the same unchanged map, which is what lines up key, code and
// value by position.
Result<std::string> EncodeBinary(const Fields& fields) {
  std::vector<uint8_t> codes;
  codes.reserve(fields.size());
  for (const auto& [key, value] : fields) {
    valueType t;
    if (!typeOf(value, &t)) return {"", Errorf("unsupported value type: %T", value)};
    codes.push_back(t.code);
  }
  PooledEncoder e;
  // Header plus single strings give the same form as an encoded string list, without first copying
  // the keys into a vector.
  if (Error err = e->EncodeArrayHeader(fields.size())) return {"", err};
  for (const auto& entry : fields) {
    if (Error err = e->EncodeString(entry.first)) return {"", err};
  }
  if (Error err = e->Encode(codes)) return {"", err};
  for (const auto& entry : fields) {
    if (Error err = e->EncodeValue(entry.second)) return {"", err};
  }
  return {e->Bytes(), Error()};
}

Result<Any> Decode(valueType type, encoder::Decoder& decoder) {
  // Checked before the decoder is touched, so an unknown code consumes nothing from the stream.
  if (type.code > kMaxTypeCode) {
    static const Error* const errUnknown = new Error(errors::Sentinel("unknown type code"));
    return {Any(), Errorf("error decoding type %s: %w", type.String(), *errUnknown)};
  }
  auto [value, err] = decoder.DecodeValue(static_cast<Kind>(type.code));
  if (err) return {Any(), Errorf("error decoding type %s: %w", type.String(), err)};
  return {std::move(value), Error()};
}

Error DecodeBinary(Fields& into, std::string_view bytes) {
  encoder::Decoder d(bytes);
  auto [keys, err] = d.DecodeStringList();
  if (err) return err;
  auto [codes, codesErr] = d.DecodeList(Kind::kUint8);
  if (codesErr) return codesErr;
  if (keys.size() != codes.size()) {
    return Errorf("the number of keys (%d) does not equal the number of values (%d)", keys.size(),
                  codes.size());
  }
  std::vector<Fields::Entry> entries;
  entries.reserve(keys.size());
  Error failure;
  for (size_t i = 0; i < keys.size(); i++) {
    // The list was decoded as uint8, so the narrowing cast loses nothing.
    const valueType type{static_cast<uint8_t>(codes[i].Uint64())};
    auto [value, valueErr] = Decode(type, d);
    if (valueErr) {
      failure = Errorf("unable to decode value for key %s: %w", keys[i], valueErr);
      // Leaves the loop instead of returning, so that the entries read so far still reach into
      // below. The key is moved only after a success, so the message can still use it.
      break;
    }
    entries.emplace_back(std::move(keys[i]), std::move(value));
  }
  into = Fields();
  setAll(into, entries);
  return failure;
}

Result<std::string> EncodeBinary(const Point& point) {
  PooledEncoder e;
  if (Error err = e->EncodeString(point.NameView())) return {"", err};
  // This call borrows a second encoder while e is still held.
  auto [fields, err] = EncodeBinary(point.FieldsView());
  if (err) return {"", err};
  if (Error err = e->EncodeBytes(fields)) return {"", err};
  if (Error err = e->Encode(point.TagsView())) return {"", err};
  if (Error err = e->EncodeTime(point.Timestamp())) return {"", err};
  return {e->Bytes(), Error()};
}

Error DecodeBinary(Point& into, std::string_view bytes) {
  encoder::Decoder d(bytes);
  auto [name, err] = d.DecodeString();
  if (err) return err;
  auto [fieldBytes, fieldBytesErr] = d.DecodeBytesView();
  if (fieldBytesErr) return fieldBytesErr;
  Fields fields;
  // On a failure the fields overload may have kept some entries, but they sit in this local map
  // and are dropped.
  if (Error fieldsErr = DecodeBinary(fields, fieldBytes)) return fieldsErr;
  auto [tagPairs, tagsErr] = d.DecodeStringMap();
  if (tagsErr) return tagsErr;
  Tags tags;
  setAll(tags, tagPairs);
  auto [timestamp, timeErr] = d.DecodeTime();
  if (timeErr) return timeErr;
  // Must run before fromValidData, because the decoding above accepts names, keys and values that
  // a point may not have.
  if (Error invalid = validatePointData(name, fields, tags, timestamp)) return invalid;
  into = Point::fromValidData(PointData{std::move(name),
                                        std::make_shared<const Fields>(std::move(fields)),
                                        std::make_shared<const Tags>(std::move(tags)), timestamp});
  return Error();
}

}  // namespace quelt::metrics
