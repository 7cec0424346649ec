#pragma once

// Any: the dynamic value shared by value conversion, log and format arguments and metric field
// values. It holds null or exactly one kind; the kinds that metric fields may hold come first,
// numbered as their one-byte codes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/time.h"

namespace quelt {

enum class Kind : uint8_t {
  kInt = 0,  // the natural signed integer (64 bits)
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUint = 5,  // the natural unsigned integer (64 bits)
  kUint8 = 6,
  kUint16 = 7,
  kUint32 = 8,
  kUint64 = 9,
  kBool = 10,
  kFloat64 = 11,
  kString = 12,
  kTime = 13,
  kDuration = 14,
  kFloat32 = 15,
  kBytes = 16,
  kError = 17,
  kObject = 18,  // any other object, see Object
  kNull = 19,
};

// The natural signed and unsigned integers: distinct kinds from int64_t and uint64_t although
// they have the same width.
struct Int {
  constexpr explicit Int(int64_t value) : v(value) {}
  int64_t v;
  friend constexpr bool operator==(Int, Int) = default;
};
struct Uint {
  constexpr explicit Uint(uint64_t value) : v(value) {}
  uint64_t v;
  friend constexpr bool operator==(Uint, Uint) = default;
};

// A byte string, as opposed to text.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

class Any;

// Any other object. Its capabilities (Stringer, ValueProvider, an Error type's own interfaces)
// are probed with dynamic_cast.
class Object {
 public:
  virtual ~Object() = default;
  // The name that %T prints.
  virtual std::string TypeName() const = 0;
  // What %v prints for an object that has no String: by default "{" + TypeName() + "}".
  virtual std::string DefaultText() const;
};

// Capability: a textual form.
class Stringer {
 public:
  virtual ~Stringer() = default;
  virtual std::string String() const = 0;
};

// Capability: a plain value (null, bool, int64, float64, bytes, text, time) and an error.
class ValueProvider {
 public:
  virtual ~ValueProvider() = default;
  virtual Result<Any> Value() const = 0;
};

class Any {
 public:
  Any() = default;
  Any(std::nullptr_t) {}  // NOLINT: implicit by design, as are the other constructors

  template <class T>
  requires std::same_as<T, bool> Any(T v) : kind_(Kind::kBool), v_(static_cast<bool>(v)) {}
  Any(char) = delete;
  Any(int8_t v) : kind_(Kind::kInt8), v_(int64_t{v}) {}
  Any(int16_t v) : kind_(Kind::kInt16), v_(int64_t{v}) {}
  Any(int32_t v) : kind_(Kind::kInt32), v_(int64_t{v}) {}
  Any(long v) : kind_(Kind::kInt64), v_(int64_t{v}) {}
  Any(long long v) : kind_(Kind::kInt64), v_(int64_t{v}) {}
  Any(Int v) : kind_(Kind::kInt), v_(v.v) {}
  Any(uint8_t v) : kind_(Kind::kUint8), v_(uint64_t{v}) {}
  Any(uint16_t v) : kind_(Kind::kUint16), v_(uint64_t{v}) {}
  Any(uint32_t v) : kind_(Kind::kUint32), v_(uint64_t{v}) {}
  Any(unsigned long v) : kind_(Kind::kUint64), v_(uint64_t{v}) {}
  Any(unsigned long long v) : kind_(Kind::kUint64), v_(uint64_t{v}) {}
  Any(Uint v) : kind_(Kind::kUint), v_(v.v) {}
  Any(float v) : kind_(Kind::kFloat32), v_(v) {}
  Any(double v) : kind_(Kind::kFloat64), v_(v) {}
  Any(std::string v) : kind_(Kind::kString), v_(std::move(v)) {}
  Any(std::string_view v) : kind_(Kind::kString), v_(std::string(v)) {}
  Any(const char* v) : kind_(Kind::kString), v_(std::string(v)) {}
  Any(char* v) : Any(static_cast<const char*>(v)) {}
  Any(Bytes v) : kind_(Kind::kBytes), v_(std::move(v.data)) {}
  Any(Time v) : kind_(Kind::kTime), v_(v) {}
  Any(Duration v) : kind_(Kind::kDuration), v_(v.Nanoseconds()) {}
  Any(Error v) : kind_(v ? Kind::kError : Kind::kNull), v_(std::move(v)) {}
  Any(std::shared_ptr<const Object> v) : kind_(v ? Kind::kObject : Kind::kNull), v_(std::move(v)) {}
  template <class T>
  requires std::derived_from<T, Object> Any(std::shared_ptr<T> v)
      : Any(std::shared_ptr<const Object>(std::move(v))) {}
  // No pointers other than C strings: a pointer would silently become a bool.
  template <class T>
  Any(T*) = delete;

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsSigned() const;    // kInt .. kInt64
  bool IsUnsigned() const;  // kUint .. kUint64
  bool IsInteger() const { return IsSigned() || IsUnsigned(); }

  // Accessors; each requires the matching kind (checked: a wrong kind panics).
  int64_t Int64() const;           // the signed kinds and kDuration
  uint64_t Uint64() const;         // the unsigned kinds
  double Float64() const;          // kFloat64
  float Float32() const;           // kFloat32
  bool Bool() const;               // kBool
  const std::string& Str() const;  // kString and kBytes
  Time TimeValue() const;          // kTime
  Duration DurationValue() const { return Duration(Int64()); }
  const Error& Err() const;                          // kError
  const std::shared_ptr<const Object>& Obj() const;  // kObject

  // The capability of an object value, or nullptr (also for any other kind).
  template <class T>
  const T* As() const {
    if (kind_ != Kind::kObject) return nullptr;
    return dynamic_cast<const T*>(std::get<std::shared_ptr<const Object>>(v_).get());
  }

  // The type name that %T prints: "int8" ... "uint64", "int", "uint", "bool", "float32",
  // "float64", "string", "[]uint8", "time.Time", "time.Duration", "<nil>", an error's or an
  // object's own name.
  std::string TypeName() const;

  // Same kind and same value (objects and errors by identity).
  friend bool operator==(const Any& a, const Any& b);

 private:
  Kind kind_ = Kind::kNull;
  std::variant<std::monostate, int64_t, uint64_t, double, float, bool, std::string, Time, Error,
               std::shared_ptr<const Object>>
      v_;
};

// The printed name of a kind's type, as TypeName gives it for values of that kind.
std::string_view KindName(Kind kind);

}  // namespace quelt
