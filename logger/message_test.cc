/*
 * Checks the text and JSON forms of a Message and the JSON encoding of attached values, by
 * comparing whole output strings. Each test walks a table of inputs and wanted texts, with no
 * state shared between cases. The Message tests cover which parts are left out, and the value test
 * covers each kind of data, including data that has no JSON form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "platform/base/time.h"

// GCC 12 at -O1 with sanitizers reports the tables of optional<Any> as maybe-uninitialized
// while moving them into the vector; they are fully initialized.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace quelt::logger {
namespace {

// Compared as a whole result and also spliced unquoted after "Data":, where it stands as a nested
// object, so the message around it stays valid JSON.
constexpr char kFallback[] = R"({"error":"Unable to convert data to JSON"})";

// Lacks the JSONMarshaler capability, so its type name must not leak into the output.
class opaque final : public Object {
 public:
  std::string TypeName() const override { return "logger.opaque"; }
};

// Has the capability but returns an error with an empty text. The error must decide: an empty
// RawJSON gives null, this gives the fallback.
class failingMarshaler final : public Object, public JSONMarshaler {
 public:
  std::string TypeName() const override { return "logger.failingMarshaler"; }
  Result<std::string> MarshalJSON() const override { return {"", errors::New("no")}; }
};

TEST(Message, String) {
  struct Case {
    Message m;
    std::string want;
  };
  // A lone identifier or log name keeps its colon but gets no trailing space, as in "h:". Data
  // stays out even when it is the only part set.
  const std::vector<Case> cases = {
      {{"host-42", "quelt-zavazadira", "started", std::nullopt},
       "host-42: quelt-zavazadira: started"},
      {{"", "", "started", std::nullopt}, "started"},
      {{"h", "", "", std::nullopt}, "h:"},
      {{"", "x", "text", std::nullopt}, "x: text"},
      {{"h", "", "text", Any(1)}, "h: text"},
      {{"", "x", "", std::nullopt}, "x:"},
      {{"", "", "", Any("data")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, c.m.String());
  }
}

TEST(Message, MarshalJSON) {
  struct Case {
    Message m;
    std::string want;
  };
  // Any() is a present null and gives "Data":null, while nullopt drops the key.
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{"h", "", "m", std::nullopt}, R"({"Identifier":"h","Message":"m"})"},
      {{"h", "x", "m", Any(42)}, R"({"Identifier":"h","LogName":"x","Message":"m","Data":42})"},
      {{"", "", "", Any()}, R"({"Data":null})"},
      {{"", "x", "", Any("v")}, R"({"LogName":"x","Data":"v"})"},
      {{"h", "", "", Any(std::nan(""))},
       std::string(R"({"Identifier":"h","Data":)") + kFallback + "}"},
      {{"", "", "a<b>&c \"q\" \\ /", std::nullopt},
       R"({"Message":"a\u003cb\u003e\u0026c \"q\" \\ /"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto [text, err] = c.m.MarshalJSON();
    // Holds for the NaN case too: unencodable Data is replaced, not reported.
    EXPECT_FALSE(err);
    EXPECT_EQ(c.want, text);
  }
}

TEST(MarshalJSONData, Values) {
  struct Case {
    Any v;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Floats switch to exponent form at 1e21 and below 1e-6. The byte string passes its length, 3,
  // because it contains a NUL. RawJSON loses its spaces but keeps 2.50 as written, and "1 2" fails
  // because it holds two values.
  const std::vector<Case> cases = {
      {Any(), "null"},
      {Any(Int(-5)), "-5"},
      {Any(int8_t{-8}), "-8"},
      {Any(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Any(true), "true"},
      {Any(1.0), "1"},
      {Any(-1.5), "-1.5"},
      {Any(-0.0), "-0"},
      {Any(1e20), "100000000000000000000"},
      {Any(1e21), "1e+21"},
      {Any(0.000001), "0.000001"},
      {Any(1e-7), "1e-7"},
      {Any(1.5e-300), "1.5e-300"},
      {Any(0.1f), "0.1"},
      {Any(std::nan("")), kFallback},
      {Any(inf), kFallback},
      {Any(-inf), kFallback},
      {Any(std::numeric_limits<float>::infinity()), kFallback},
      // Text: Go's escaping, HTML characters included.
      {Any("plain ä€😀 \x7f"), "\"plain ä€😀 \x7f\""},
      {Any("\n\r\t\b\f\x01\x1f"), R"("\n\r\t\b\f\u0001\u001f")"},
      {Any("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {Any("bad \xff\xfe utf8"), R"("bad \ufffd\ufffd utf8")"},
      {Any("line\u2028para\u2029"), R"("line\u2028para\u2029")"},
      // Bytes as base64, as Go encodes []byte.
      {Any(Bytes{"hello"}), R"("aGVsbG8=")"},
      {Any(Bytes{"hi"}), R"("aGk=")"},
      {Any(Bytes{std::string("\xff\x00\x10", 3)}), R"("/wAQ")"},
      {Any(Bytes{""}), R"("")"},
      {Any(Date(2024, 3, 5, 6, 7, 8, 500000000)), R"("2024-03-05T06:07:08.5Z")"},
      {Any(Date(2024, 3, 5, 6, 7, 8, 0, FixedZone("X", 3600))), R"("2024-03-05T06:07:08+01:00")"},
      {Any(Duration(1500)), "1500"},
      {Any(errors::New("boom")), "{}"},
      // Objects only through their own JSON form.
      {Any(std::make_shared<opaque>()), kFallback},
      {Any(std::make_shared<failingMarshaler>()), kFallback},
      {Any(RawJSON::New(" { \"a\" : [1, 2.50],\n \"h\": \"<b> \\\" x\" } ")),
       R"({"a":[1,2.50],"h":"\u003cb\u003e \" x"})"},
      {Any(RawJSON::New("{bad")), kFallback},
      {Any(RawJSON::New("1 2")), kFallback},
      {Any(RawJSON::New("")), "null"},
  };
  for (const Case& c : cases) {
    // Several cases want the fallback, so this trace alone does not tell them apart.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, MarshalJSONData(c.v));
  }
  // 9 characters up to the colon, 32 for the quoted sentence and 1 for the closing brace.
  EXPECT_EQ(42u, std::string(kFallback).size());
}

}  // namespace
}  // namespace quelt::logger
