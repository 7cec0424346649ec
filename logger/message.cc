/*
 * Renders a Message as a line of text or as a JSON object, and a single Any value as JSON.
 * appendJSON picks the encoding by the value's kind, and its helpers append straight into the
 * caller's buffer. A value without a JSON form may leave partial output behind, which
 * appendJSONOrFallback cuts off and replaces, so the public functions need not report an error for
 * it. Buffers and builders are obtained from New, read out with String, and only then given back
 * through Reuse.
 */
#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bytesbuffer/bytesbuffer.h"
#include "logger/logger.h"
#include "platform/base/base64.h"
#include "platform/base/strconv.h"
#include "stringsbuilder/stringsbuilder.h"

namespace quelt::logger {
namespace {

// Itself a valid JSON object, so it can stand wherever a value is expected, also inside a larger
// object.
constexpr std::string_view kJSONFallback = R"({"error":"Unable to convert data to JSON"})";
constexpr char kHex[] = "0123456789abcdef";

// A JSON string, escaped as Go's encoding/json does by default: the HTML characters <, > and &,
// U+2028 and U+2029 as \u escapes, invalid UTF-8 as \ufffd.
void appendJSONString(bytesbuffer::Buffer& b, std::string_view s) {
  b.WriteByte('"');
  // The bytes from start up to i need no escape and are not written yet; each escape first writes
  // that run, then moves start past itself.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Unsigned, so that bytes from 0x80 up do not become negative where char is signed and pass
    // for ASCII.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      b.Write(s.substr(start, i - start));
      switch (c) {
        case '"':
        case '\\':
          b.WriteByte('\\');
          b.WriteByte(static_cast<char>(c));
          break;
        case '\b':
          b.Write("\\b");
          break;
        case '\f':
          b.Write("\\f");
          break;
        case '\n':
          b.Write("\\n");
          break;
        case '\r':
          b.Write("\\r");
          break;
        case '\t':
          b.Write("\\t");
          break;
        default:
          b.Write("\\u00");
          b.WriteByte(kHex[c >> 4]);
          b.WriteByte(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const strconv::Rune r = strconv::DecodeRune(s.substr(i));
    if (r.r == 0xFFFD && r.width == 1) {
      b.Write(s.substr(start, i - start));
      b.Write("\\ufffd");
      start = ++i;
      continue;
    }
    if (r.r == 0x2028 || r.r == 0x2029) {
      b.Write(s.substr(start, i - start));
      b.Write(r.r == 0x2028 ? "\\u2028" : "\\u2029");
      i += r.width;
      start = i;
      continue;
    }
    // Other multi-byte characters stay in the pending run and are copied unchanged.
    i += r.width;
  }
  b.Write(s.substr(start));
  b.WriteByte('"');
}

// Go's float encoding: the shortest text, positional unless the magnitude is below 1e-6 or at
// least 1e21, and a two-digit negative exponent shortened (1e-07 reads 1e-7).
bool appendJSONFloat(bytesbuffer::Buffer& b, double f, int bits) {
  // JSON has no notation for NaN or infinity.
  if (std::isnan(f) || std::isinf(f)) return false;
  char fmt = 'f';
  // Zero lies below 1e-6 too, but must stay positional, hence the separate test.
  if (f != 0) {
    if (bits == 64) {
      const double a = std::fabs(f);
      if (a < 1e-6 || a >= 1e21) fmt = 'e';
    } else {
      // Compared in float precision, so a float equal to 1e-6f counts as on the limit and not
      // below it.
      const float a = std::fabs(static_cast<float>(f));
      if (a < 1e-6f || a >= 1e21f) fmt = 'e';
    }
  }
  // Precision -1 asks for the shortest digits that read back to the same value at this width; with
  // 32 bits, 0.1f gives 0.1 and not the longer digits of its double value.
  std::string text = strconv::FormatFloat(f, fmt, -1, bits);
  const size_t n = text.size();
  // For 1e-07, n is 5 and the erased index 3 holds the 0. In 1.5e-300 the fourth character from
  // the end is '-', not 'e', so a three-digit exponent is left alone.
  if (fmt == 'e' && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  b.Write(text);
  return true;
}

// A marshaler's own text, as Go takes it: it must be valid JSON; white space outside strings
// is dropped and the HTML characters and U+2028, U+2029 inside strings are escaped.
bool appendMarshaled(bytesbuffer::Buffer& b, const JSONMarshaler& m) {
  Result<std::string> r;
  // A marshaler that throws is treated like one that returns an error: the value has no JSON form.
  try {
    r = m.MarshalJSON();
  } catch (...) {
    return false;
  }
  // This must come before the copy loop, which relies on balanced quotes and complete escapes.
  // Nothing has been written to b yet if it fails.
  if (r.err || !nlohmann::json::accept(r.value)) return false;
  const std::string& s = r.value;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      b.WriteByte(c);
      continue;
    }
    switch (c) {
      case '\\':
        b.WriteByte(c);
        b.WriteByte(s[++i]);  // valid JSON: an escape is never the last byte
        break;
      case '"':
        inString = false;
        b.WriteByte(c);
        break;
      case '<':
        b.Write("\\u003c");
        break;
      case '>':
        b.Write("\\u003e");
        break;
      case '&':
        b.Write("\\u0026");
        break;
      default:
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. Skipping two bytes here and one in
        // the loop header passes the whole character.
        if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
            (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          b.Write(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
          i += 2;
        } else {
          b.WriteByte(c);
        }
    }
  }
  return true;
}

// The JSON text of v appended to b; false when v has no JSON form, b then holding part of it.
bool appendJSON(bytesbuffer::Buffer& b, const Any& v) {
  switch (v.kind()) {
    case Kind::kNull:
      b.Write("null");
      return true;
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
    // A duration is written as its plain integer count, without a unit.
    case Kind::kDuration:
      b.Write(strconv::FormatInt(v.Int64()));
      return true;
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      b.Write(strconv::FormatUint(v.Uint64()));
      return true;
    case Kind::kBool:
      b.Write(v.Bool() ? "true" : "false");
      return true;
    case Kind::kFloat64:
      return appendJSONFloat(b, v.Float64(), 64);
    case Kind::kFloat32:
      return appendJSONFloat(b, v.Float32(), 32);
    case Kind::kString:
      appendJSONString(b, v.Str());
      return true;
    case Kind::kBytes:
      b.WriteByte('"');
      // The base64 alphabet holds no character that JSON escapes, so the text goes between the
      // quotes directly.
      b.Write(Base64Encode(v.Str()));
      b.WriteByte('"');
      return true;
    case Kind::kTime:
      appendJSONString(b, v.TimeValue().FormatRFC3339Nano());
      return true;
    case Kind::kError:
      if (auto* m = dynamic_cast<const JSONMarshaler*>(v.Err().Impl())) {
        return appendMarshaled(b, *m);
      }
      // An error without its own JSON form becomes an empty object; its message is not included.
      b.Write("{}");
      return true;
    case Kind::kObject:
      if (auto* m = v.As<JSONMarshaler>()) return appendMarshaled(b, *m);
      return false;
  }
  // Each kind listed above returns by itself, so this serves only a value outside the enumeration.
  return false;
}

// Whatever appendJSON gives, or the fallback text in place of a value without a JSON form.
void appendJSONOrFallback(bytesbuffer::Buffer& b, const Any& v) {
  // The buffer may already hold earlier members, such as {"Identifier":"h","Data":, so a failure
  // cuts back to this point and not to empty.
  const size_t mark = b.Len();
  if (!appendJSON(b, v)) {
    b.Truncate(mark);
    b.Write(kJSONFallback);
  }
}

}  // namespace

// Joins the non-empty parts with a space, the two names each followed by a colon: "h", "" and
// "text" give "h: text", and "h" alone gives "h:". Data is left out.
std::string Message::String() const {
  std::unique_ptr<stringsbuilder::Builder> b = stringsbuilder::New();
  if (!Identifier.empty()) {
    b->WriteString(Identifier);
    b->WriteByte(':');
  }
  if (!LogName.empty()) {
    if (b->Len() > 0) b->WriteByte(' ');
    b->WriteString(LogName);
    b->WriteByte(':');
  }
  if (!Message.empty()) {
    if (b->Len() > 0) b->WriteByte(' ');
    b->WriteString(Message);
  }
  std::string text = b->String();
  stringsbuilder::Reuse(std::move(b));
  return text;
}

// Writes members in a fixed order and omits empty texts. The error is always empty, because data
// that cannot be encoded is replaced by the fallback object.
Result<std::string> Message::MarshalJSON() const {
  std::unique_ptr<bytesbuffer::Buffer> b = bytesbuffer::New();
  b->WriteByte('{');
  bool first = true;
  // Puts a comma before every member but the first, whichever that turns out to be. The name is
  // written without escaping, so it must be plain text.
  auto member = [&](std::string_view name) {
    if (!first) b->WriteByte(',');
    first = false;
    b->WriteByte('"');
    b->Write(name);
    b->Write("\":");
  };
  if (!Identifier.empty()) {
    member("Identifier");
    appendJSONString(*b, Identifier);
  }
  if (!LogName.empty()) {
    member("LogName");
    appendJSONString(*b, LogName);
  }
  if (!Message.empty()) {
    member("Message");
    appendJSONString(*b, Message);
  }
  // Tests for presence, not for null: an Any that is present but null is written as "Data":null.
  if (Data) {
    member("Data");
    appendJSONOrFallback(*b, *Data);
  }
  b->WriteByte('}');
  std::string text = b->String();
  bytesbuffer::Reuse(std::move(b));
  return {std::move(text), {}};
}

std::string MarshalJSONData(const Any& v) {
  std::unique_ptr<bytesbuffer::Buffer> b = bytesbuffer::New();
  appendJSONOrFallback(*b, v);
  std::string text = b->String();
  bytesbuffer::Reuse(std::move(b));
  return text;
}

Result<std::string> RawJSON::MarshalJSON() const {
  // Empty text is not valid JSON, so it stands for null. Other text goes out as given;
  // appendMarshaled does the validation and compaction.
  if (text_.empty()) return {"null", {}};
  return {text_, {}};
}

}  // namespace quelt::logger
