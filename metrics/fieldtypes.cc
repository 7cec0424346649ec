#include "metrics/fieldtypes.h"

#include <utility>

#include "metrics/refusal.h"
#include "platform/base/fmt.h"

namespace quelt::metrics {
namespace {

// What an entry costs beside its text, counted against the bound.
constexpr size_t kEntryOverhead = 48;

}  // namespace

const char* FieldTypeName(FieldType t) {
  switch (t) {
    case FieldType::kFloat:
      return "float";
    case FieldType::kInteger:
      return "integer";
    case FieldType::kUnsigned:
      return "unsigned";
    case FieldType::kString:
      return "string";
    case FieldType::kBoolean:
      return "boolean";
  }
  return "unknown";
}

std::optional<FieldType> FieldTypeOf(const Any& value, bool unsignedSuffix) {
  switch (value.kind()) {
    case Kind::kFloat64:
      return FieldType::kFloat;
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
      return FieldType::kInteger;
    case Kind::kUint64:
      return unsignedSuffix ? FieldType::kUnsigned : FieldType::kInteger;
    case Kind::kString:
    case Kind::kTime:
    case Kind::kDuration:
      return FieldType::kString;
    case Kind::kBool:
      return FieldType::kBoolean;
    default:
      return std::nullopt;
  }
}

FieldTypes::fields& FieldTypes::lookup(std::string_view name) {
  if (last_ && *lastName_ == name) return *last_;
  auto it = byName_.find(name);
  if (it == byName_.end()) {
    remembered_ += name.size() + kEntryOverhead;
    it = byName_.emplace(std::string(name), fields()).first;
  }
  lastName_ = &it->first;
  last_ = &it->second;
  return it->second;
}

Error FieldTypes::Check(const Point& point) {
  if (!point) return {};
  const Fields& given = point.FieldsView();
  const std::string_view name = point.NameView();
  fields* known = &lookup(name);

  // Both lists are sorted by key: one walk finds each given key's earlier type, if any. Points
  // of one measurement mostly carry the same keys, so the walk mostly moves in step.
  size_t fresh = 0, freshBytes = 0;
  auto k = known->begin();
  const auto end = known->end();
  for (const auto& [key, value] : given) {
    const std::optional<FieldType> t = FieldTypeOf(value, unsignedSuffix_);
    if (!t) continue;
    if (k == end || k->key != key) {
      while (k != end && k->key < key) ++k;
      if (k == end || k->key != key) {
        ++fresh;
        freshBytes += key.size() + kEntryOverhead;
        continue;
      }
    }
    if (k->type != *t) {
      return Refuse(Refused::kUnwritable,
                    Sprintf("field type conflict: input field %q on measurement %q is type "
                            "%s, already exists as type %s",
                            key, name, FieldTypeName(*t), FieldTypeName(k->type)));
    }
    ++k;
  }
  if (fresh == 0) return {};

  if (remembered_ + freshBytes > kMaxRememberedBytes) {
    // Past the bound, the call starts afresh: later points are compared with each other.
    byName_.clear();
    last_ = nullptr;
    lastName_ = nullptr;
    remembered_ = 0;
    known = &lookup(name);
    freshBytes = 0;
    for (const auto& entry : given) freshBytes += entry.first.size() + kEntryOverhead;
  }
  remembered_ += freshBytes;
  fields merged;
  merged.reserve(known->size() + fresh);
  auto old = known->begin();
  for (const auto& [key, value] : given) {
    const std::optional<FieldType> t = FieldTypeOf(value, unsignedSuffix_);
    if (!t) continue;
    while (old != known->end() && old->key < key) merged.push_back(std::move(*old++));
    if (old != known->end() && old->key == key) {
      merged.push_back(std::move(*old++));
    } else {
      merged.push_back({key, *t});
    }
  }
  while (old != known->end()) merged.push_back(std::move(*old++));
  *known = std::move(merged);
  return {};
}

}  // namespace quelt::metrics
