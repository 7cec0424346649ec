/*
 * Implements the checked reads, type naming and equality of the dynamic value. Each accessor tests
 * the kind tag before it touches the variant and panics on a mismatch, naming the type actually
 * held. Several kinds share one variant alternative, so the tag, not the variant's index, tells
 * what a value is.
 */
#include "platform/base/any.h"

namespace quelt {
namespace {

// Reading an int8 value with Float64() panics with "Any: int8 value read as float64". TypeName
// calls Err or Obj only for the matching kind, so building the message cannot end up here again.
[[noreturn]] void wrongKind(const Any& a, std::string_view want) {
  Panic("Any: " + a.TypeName() + " value read as " + std::string(want));
}

}  // namespace

std::string Object::DefaultText() const {
  std::string text(1, '{');
  text += TypeName();
  text += '}';
  return text;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kInt:
      return "int";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint:
      return "uint";
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint16:
      return "uint16";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kBool:
      return "bool";
    case Kind::kFloat64:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kTime:
      return "time.Time";
    case Kind::kDuration:
      return "time.Duration";
    case Kind::kFloat32:
      return "float32";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kError:
      return "error";
    case Kind::kObject:
      return "object";
    case Kind::kNull:
      return "<nil>";
  }
  // Reached only by a Kind outside the enumerators, such as one cast from the byte 20.
  return "?";
}

// Relies on the signed kinds being numbered first, 0 to 4; a kind inserted among them would count
// as signed.
bool Any::IsSigned() const { return kind_ <= Kind::kInt64; }

bool Any::IsUnsigned() const { return kind_ >= Kind::kUint && kind_ <= Kind::kUint64; }

int64_t Any::Int64() const {
  // A duration is stored as its nanosecond count in the same int64_t alternative, and
  // DurationValue reads it through here.
  if (!IsSigned() && kind_ != Kind::kDuration) wrongKind(*this, "a signed integer");
  return std::get<int64_t>(v_);
}

uint64_t Any::Uint64() const {
  if (!IsUnsigned()) wrongKind(*this, "an unsigned integer");
  return std::get<uint64_t>(v_);
}

double Any::Float64() const {
  if (kind_ != Kind::kFloat64) wrongKind(*this, "float64");
  return std::get<double>(v_);
}

float Any::Float32() const {
  if (kind_ != Kind::kFloat32) wrongKind(*this, "float32");
  return std::get<float>(v_);
}

bool Any::Bool() const {
  if (kind_ != Kind::kBool) wrongKind(*this, "bool");
  return std::get<bool>(v_);
}

const std::string& Any::Str() const {
  // Text and bytes share the std::string alternative; only the kind separates them.
  if (kind_ != Kind::kString && kind_ != Kind::kBytes) wrongKind(*this, "string");
  return std::get<std::string>(v_);
}

Time Any::TimeValue() const {
  if (kind_ != Kind::kTime) wrongKind(*this, "time.Time");
  return std::get<Time>(v_);
}

const Error& Any::Err() const {
  if (kind_ != Kind::kError) wrongKind(*this, "error");
  return std::get<Error>(v_);
}

const std::shared_ptr<const Object>& Any::Obj() const {
  if (kind_ != Kind::kObject) wrongKind(*this, "object");
  return std::get<std::shared_ptr<const Object>>(v_);
}

std::string Any::TypeName() const {
  // The constructors give a null error or object the kind kNull, which takes the default branch
  // instead of being dereferenced.
  switch (kind_) {
    case Kind::kError:
      return Err().Impl()->TypeName();
    case Kind::kObject:
      return Obj()->TypeName();
    default:
      return std::string(KindName(kind_));
  }
}

bool operator==(const Any& a, const Any& b) {
  // Needed because Int(5) and int64_t 5 hold identical variants yet are different values.
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == Kind::kTime) {
    const Time x = a.TimeValue(), y = b.TimeValue();
    // Zones are compared by address, so equal times with separate zone objects differ.
    return x == y && &x.ZoneOf() == &y.ZoneOf();
  }
  return a.v_ == b.v_;
}

}  // namespace quelt
