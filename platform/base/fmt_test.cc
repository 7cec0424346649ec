/*
 * Pins the exact text the formatter gives for verbs, flags, widths and operand types, and how
 * errors built by Errorf wrap others. The Sprintf tests are mostly tables: rows of a format, its
 * operands and the expected text go through RunCases, which formats them with SprintfV. Two small
 * Object classes serve as operands, one without text of its own and one whose text method can
 * panic. The Errorf tests look past the message at the chain reached through errors::Unwrap, Is
 * and As. A last test feeds seeded random formats to SprintfV and ErrorfV and expects no
 * exception.
 */
#include "platform/base/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/base/strconv.h"

namespace quelt {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Has no Stringer base, so the formatter has just the type name to show: %v and %s both give
// {*metrics.point}.
class plainObject final : public Object {
 public:
  std::string TypeName() const override { return "*metrics.point"; }
};

// Is a Stringer, so %v, %s and %q use its String text. An empty name makes String panic, which
// lets the tests check that the formatter turns a panic inside an operand into text.
class namedObject final : public Object, public Stringer {
 public:
  explicit namedObject(std::string name) : name_(std::move(name)) {}
  std::string TypeName() const override { return "main.named"; }
  std::string String() const override {
    if (name_.empty()) Panic("no name");
    return name_;
  }

 private:
  std::string name_;
};

// format and want are views and own nothing; the rows point them at string literals, which outlive
// the table.
struct Case {
  std::string_view format;
  std::vector<Any> args;
  std::string_view want;
};

// EXPECT_EQ lets the remaining rows run after a mismatch, and the trace tells which format failed,
// since the rows share one assertion.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.format << "\" with " << c.args.size() << " args");
    EXPECT_EQ(c.want, SprintfV(c.format, c.args));
  }
}

// %v switches floats to exponent form from 1e6 up and below 1e-4, so 123456.0 stays plain while
// 0.00001 becomes 1e-05. A float operand prints the shortest digits that identify it as a float:
// 0.1f is 0.1, and 16777217.0f has already been rounded to 16777216 because a float holds 24
// significant bits.
TEST(Sprintf, DefaultForms) {
  const Error boom = errors::New("boom");
  RunCases({
      {"%v", {nullptr}, "<nil>"},
      {"%v", {Error()}, "<nil>"},
      {"%v|%v", {true, false}, "true|false"},
      {"%v %v %v", {Int{-42}, Uint{42}, uint8_t{200}}, "-42 42 200"},
      {"%v", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%v", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"%v %v %v", {1e6, 123456.0, 0.00001}, "1e+06 123456 1e-05"},
      {"%v %v", {-0.0, 2.5}, "-0 2.5"},
      {"%v %v %v", {kInf, -kInf, kNaN}, "+Inf -Inf NaN"},
      {"%v %v", {0.1f, 16777217.0f}, "0.1 1.6777216e+07"},
      {"%v", {"text"}, "text"},
      {"%v", {Bytes{"\x01\x02"}}, "[1 2]"},
      {"%v", {Bytes{}}, "[]"},
      {"%v", {boom}, "boom"},
      {"%v", {std::make_shared<namedObject>("a name")}, "a name"},
      {"%v", {std::make_shared<plainObject>()}, "{*metrics.point}"},
      {"%s", {std::make_shared<plainObject>()}, "{*metrics.point}"},
      {"%+v %#v", {Int{5}, Int{5}}, "5 5"},
      {"%#v", {"a\"b"}, R"("a\"b")"},
      {"%#v", {Uint{255}}, "0xff"},
  });
  // FormatValue must agree with what %v gives for the same single operand in the table above.
  EXPECT_EQ("[1 2]", FormatValue(Bytes{"\x01\x02"}));
  EXPECT_EQ("1e+06", FormatValue(1e6));
  EXPECT_EQ("<nil>", FormatValue(nullptr));
  EXPECT_EQ("boom", FormatValue(boom));
}

// Int and int64_t are distinct operand types with distinct names, as are Uint and uint64_t. Width
// pads the type name like any text: %8T puts five spaces before int, while string already fills
// the six columns of %-6T.
TEST(Sprintf, TypeNames) {
  RunCases({
      {"%T %T %T %T", {Int{1}, Uint{1}, int64_t{1}, uint64_t{1}}, "int uint int64 uint64"},
      {"%T %T %T %T", {int8_t{1}, int16_t{1}, int32_t{1}, uint8_t{1}}, "int8 int16 int32 uint8"},
      {"%T %T %T %T", {true, 1.5, 1.5f, "s"}, "bool float64 float32 string"},
      {"%T %T %T", {Bytes{"x"}, nullptr, errors::New("e")}, "[]uint8 <nil> *errors.errorString"},
      {"%T %T", {kSecond, Time()}, "time.Duration time.Time"},
      {"%T", {std::make_shared<plainObject>()}, "*metrics.point"},
      {"%T", {strconv::ParseInt("x", 64).err}, "*strconv.NumError"},
      {"%8T|%-6T|", {Int{1}, "s"}, "     int|string|"},
  });
}

// A verb that does not fit gives %!verb(type=value), and a null operand, having no type, gives
// %!verb(<nil>). Bytes are checked element by element, so the brackets stay outside the two error
// texts. The verb is read as a whole UTF-8 character, here one of two bytes. %w counts as a wrong
// verb in Sprintf even for an error operand.
TEST(Sprintf, WrongVerbsShowTypeAndValue) {
  RunCases({
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s", {Int{5}}, "%!s(int=5)"},
      {"%s", {true}, "%!s(bool=true)"},
      {"%s", {1.5}, "%!s(float64=1.5)"},
      {"%s", {nullptr}, "%!s(<nil>)"},
      {"%d", {nullptr}, "%!d(<nil>)"},
      {"%z", {Int{5}}, "%!z(int=5)"},
      {"%t", {Int{1}}, "%!t(int=1)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%d", {errors::New("boom")}, "%!d(*errors.errorString=boom)"},
      {"%d", {std::make_shared<plainObject>()}, "%!d(*metrics.point={*metrics.point})"},
      {"%t", {Bytes{"\x01\x02"}}, "[%!t(uint8=1) %!t(uint8=2)]"},
      {"%\xc3\xa9", {Int{1}}, "%!\xc3\xa9(int=1)"},
      {"%w", {errors::New("boom")}, "%!w(*errors.errorString=boom)"},
      {"%w", {Int{5}}, "%!w(int=5)"},
  });
}

// A '*' takes an operand even when it is unusable: in the BADWIDTH row "x" is used up and 42 is
// still printed, and in the row with a lone 5 that operand becomes the width, leaving none for d.
// %5% takes no operand and ignores its width. An excessive width ends the directive as NOVERB, so
// its operand is then reported as EXTRA.
TEST(Sprintf, MissingExtraAndBrokenDirectives) {
  RunCases({
      {"%s", {}, "%!s(MISSING)"},
      {"%d %d", {Int{1}}, "1 %!d(MISSING)"},
      {"%d", {Int{1}, Int{3}, "x"}, "1%!(EXTRA int=3, string=x)"},
      {"x", {nullptr}, "x%!(EXTRA <nil>)"},
      {"x", {Bytes{"\x01"}, 1.5}, "x%!(EXTRA []uint8=[1], float64=1.5)"},
      {"%", {}, "%!(NOVERB)"},
      {"abc%", {Int{1}}, "abc%!(NOVERB)%!(EXTRA int=1)"},
      {"%-05.2", {}, "%!(NOVERB)"},
      {"100%%", {}, "100%"},
      {"%5%|%d", {Int{1}}, "%|1"},
      {"%100000000d", {Int{1}}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%*d", {"x", Int{42}}, "%!(BADWIDTH)42"},
      {"%.*d", {Int{-1}, Int{42}}, "%!(BADPREC)42"},
      {"%*d", {Int{5}}, "%!d(MISSING)"},
      {"no verbs", {}, "no verbs"},
      {"", {}, ""},
  });
}

// Zero padding counts the sign but not the 0x prefix: %05d of -42 is -0042, five characters, while
// %#08x of 255 has eight digits after the prefix. A '-' flag cancels zero padding, and a negative
// '*' width means left-justify, so -4 pads 42 on the right to four columns. Precision 0 prints the
// value 0 as nothing. Surrogates and values above 0x10FFFF become U+FFFD under %q.
TEST(Sprintf, Integers) {
  RunCases({
      {"%d|%5d|%-5d|%05d", {Int{42}, Int{42}, Int{42}, Int{-42}}, "42|   42|42   |-0042"},
      {"%+d|% d|%+d", {Int{5}, Int{5}, Int{-5}}, "+5| 5|-5"},
      {"%.3d|%6.3d|%-06d|", {Int{7}, Int{-7}, Int{7}}, "007|  -007|7     |"},
      {"%.0d|%3.0d|", {Int{0}, Int{0}}, "|   |"},
      {"%x|%X|%#x|%#X|%x",
       {Int{255}, Int{255}, Int{255}, Int{255}, Int{-255}},
       "ff|FF|0xff|0XFF|-ff"},
      {"%#08x", {Int{255}}, "0x000000ff"},
      {"%o|%#o|%O|%b|%#b", {Int{8}, Int{8}, Int{8}, Int{5}, Int{5}}, "10|010|0o10|101|0b101"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%x", {std::numeric_limits<uint64_t>::max()}, "ffffffffffffffff"},
      {"%b",
       {std::numeric_limits<int64_t>::min()},
       "-1000000000000000000000000000000000000000000000000000000000000000"},
      {"%c|%c|%-3c|", {Int{'a'}, Int{0x263A}, Int{'b'}}, "a|\xe2\x98\xba|b  |"},
      {"%q|%q|%q", {Int{'a'}, Int{'\n'}, Int{0x110000}}, "'a'|'\\n'|'\xef\xbf\xbd'"},
      {"%U|%#U|%U", {Int{0x263A}, Int{0x263A}, Int{1}}, "U+263A|U+263A '\xe2\x98\xba'|U+0001"},
      {"%+q|%+q|%#q|%03c|%05q",
       {Int{0xE9}, Int{0xD800}, Int{'`'}, Int{'a'}, Int{'a'}},
       R"('\u00e9'|'\ufffd'|'`'|00a|00'a')"},
      {"%d", {Bytes{"\x01\x02"}}, "[1 2]"},
      {"%x", {Bytes{"\x01\xab"}}, "01ab"},
      {"%*d|%-*d|", {Int{5}, Int{42}, Int{4}, Int{42}}, "   42|42  |"},
      {"%*d|", {Int{-4}, Int{42}}, "42  |"},
  });
}

TEST(Sprintf, Floats) {
  RunCases({
      {"%f|%.2f|%.0f|%.0f", {3.14159, 3.14159, 2.5, 3.5}, "3.141590|3.14|2|4"},
      {"%8.2f|%-8.2f|%08.3f|%+.1f",
       {3.14159, 3.14159, 3.14159, 2.25},
       "    3.14|3.14    |0003.142|+2.2"},
      {"%08.2f|% .2f|%+08.2f", {-3.14159, 3.14159, 3.14159}, "-0003.14| 3.14|+0003.14"},
      {"%e|%.2e|%E", {1234.5678, 1234.5678, 1e-7}, "1.234568e+03|1.23e+03|1.000000E-07"},
      {"%g|%.3g|%g|%G", {1e6, 1234.5678, 100.0, 1e-7}, "1e+06|1.23e+03|100|1E-07"},
      {"%.2f|%F", {1.005, 1.5}, "1.00|1.500000"},
      {"%v|%.3v", {1.0 / 3, 1.0 / 3}, "0.3333333333333333|0.333"},
      {"%5.1f|%.1f", {0.1f, 0.25f}, "  0.1|0.2"},
      {"%f|%+f|%5v|%-6v|", {kInf, kInf, kInf, -kInf}, "+Inf|+Inf| +Inf|-Inf  |"},
      {"%v|%+v|%+f|% f|%05v", {kNaN, kNaN, kNaN, kNaN, kNaN}, "NaN|NaN|+NaN| NaN|  NaN"},
      {"% f|%06f", {kInf, -kInf}, " Inf|  -Inf"},
  });
}

// For %s, width and precision count characters, not bytes: the two kept by %.2s take three bytes.
// For %x, precision counts input bytes and width counts output columns, so %6x of "hi" is four hex
// digits after two spaces. %#q uses backquotes unless the text contains one. The last row shows a
// panic in String ending up in the output.
TEST(Sprintf, StringsAndBytes) {
  RunCases({
      {"%s|%5s|%-5s|%05s", {"ab", "ab", "ab", "ab"}, "ab|   ab|ab   |000ab"},
      {"%.2s|%5s|%-4s|",
       {"h\xc3\xa9llo", "h\xc3\xa9\xc3\xa9", "\xc3\xa9"},
       "h\xc3\xa9|  h\xc3\xa9\xc3\xa9|\xc3\xa9   |"},
      {"%s|%q", {Bytes{"\x01\x02"}, Bytes{"\x01\x02"}}, "\x01\x02|\"\\x01\\x02\""},
      {"%q", {"a\"b\n\xff"}, R"("a\"b\n\xff")"},
      {"%+q|%#q|%#q", {"h\xc3\xa9", "a\"b", "a`b"}, R"("h\u00e9"|`a"b`|"a`b")"},
      {"%8q|%-8q|", {"ab", "ab"}, R"(    "ab"|"ab"    |)"},
      {"%x|%X|% x|%#x|%# x",
       {"hi!", "hi!", "hi!", "hi!", "hi!"},
       "686921|686921|68 69 21|0x686921|0x68 0x69 0x21"},
      {"%.2x|%6x|%-6x|%4x|", {"hi!", "hi", "hi", ""}, "6869|  6869|6869  |    |"},
      {"%X|% X", {Bytes{"\x01\xab"}, Bytes{"\x01\xab"}}, "01AB|01 AB"},
      {"%t|%-6t|", {true, false}, "true|false |"},
      {"%s|%q|%x",
       {errors::New("e\"x"), errors::New("e\"x"), errors::New("ok")},
       "e\"x|\"e\\\"x\"|6f6b"},
      {"%s|%q",
       {std::make_shared<namedObject>("n"), std::make_shared<namedObject>("n")},
       "n|\"n\""},
      {"%s", {std::make_shared<namedObject>("")}, "%!s(PANIC=String method: no name)"},
  });
}

// A duration prints its count under %d, but %x and %q work on its text: Duration(255) reads 255ns,
// whose five bytes in hex are 3235356e73. A Time has no number form, so %d reports a wrong verb.
TEST(Sprintf, TimesAndDurations) {
  const Time t = Date(2006, 1, 2, 15, 4, 5, 500000000);
  RunCases({
      {"%v|%s|%d", {90 * kSecond, 90 * kSecond, Duration(1500)}, "1m30s|1m30s|1500"},
      {"%x|%q|%6v|", {Duration(255), kSecond, kSecond}, "3235356e73|\"1s\"|    1s|"},
      {"%v", {t}, "2006-01-02 15:04:05.5 +0000 UTC"},
      {"%d", {t}, "%!d(time.Time=2006-01-02 15:04:05.5 +0000 UTC)"},
      {"%v", {Time()}, "0001-01-01 00:00:00 +0000 UTC"},
  });
}

TEST(Sprintf, VariadicTemplate) {
  EXPECT_EQ("100%", Sprintf("100%%"));
  EXPECT_EQ("a=1 b=x c=1.5", Sprintf("a=%d b=%s c=%v", 1, "x", 1.5));
  const std::string s = "owned";
  EXPECT_EQ("owned view", Sprintf("%s %s", s, std::string_view("view")));
}

// The chain matters here as much as the message, since callers test errors with Is and As.
TEST(Errorf, WrapsTheFirstErrorNamedByW) {
  const Error root = errors::New("root cause");
  const Error err = Errorf("read %s: %w", "file", root);
  EXPECT_EQ("read file: root cause", err.Message());
  EXPECT_EQ(root, errors::Unwrap(err));
  EXPECT_TRUE(errors::Is(err, root));
  EXPECT_EQ("*fmt.wrapError", err.Impl()->TypeName());
  EXPECT_EQ("*fmt.wrapError", Any(err).TypeName());

  // Two wraps lie above the NumError, so Is and As have to walk more than one step to succeed.
  const Error outer =
      Errorf("outer: %w", Errorf("invalid value: %w", strconv::ParseInt("x", 8).err));
  EXPECT_EQ(R"(outer: invalid value: strconv.ParseInt: parsing "x": invalid syntax)",
            outer.Message());
  EXPECT_TRUE(errors::Is(outer, strconv::ErrSyntax()));
  const strconv::NumError* ne = errors::As<strconv::NumError>(outer);
  // ASSERT rather than EXPECT, because the next line dereferences ne.
  ASSERT_NE(nullptr, ne);
  EXPECT_EQ("x", ne->Num);

  // Both texts appear in the message, but Unwrap leads to the first %w operand.
  const Error second = errors::New("second");
  const Error two = Errorf("%w and %w", root, second);
  EXPECT_EQ("root cause and second", two.Message());
  EXPECT_EQ(root, errors::Unwrap(two));
}

// With nothing to wrap, Errorf still returns a non-null error, of the same type as errors::New
// gives. An error shown with %v adds its text but is not reachable through Unwrap.
TEST(Errorf, WithoutAnErrorToWrapIsPlain) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Errorf("plain %d", 1), "plain 1"},
      {Errorf("%w", Int{5}), "%!w(int=5)"},
      {Errorf("%w", Error()), "%!w(<nil>)"},
      {Errorf("%v", errors::New("shown, not wrapped")), "shown, not wrapped"},
      {Errorf("no args"), "no args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.want, c.err.Message());
    EXPECT_FALSE(errors::Unwrap(c.err));
    EXPECT_EQ("*errors.errorString", c.err.Impl()->TypeName());
  }
  const Error missing = Errorf("x: %w");
  EXPECT_EQ("x: %!w(MISSING)", missing.Message());
}

// SprintV puts a space between two neighbours only when neither is a string: 1 and 2 get one, 2
// and "b" do not. SprintlnV separates the operands regardless of type and ends with a newline,
// even for an empty list.
TEST(Sprint, SpacesBetweenOperandsThatAreNotText) {
  const Any mixed[] = {"a", Int{1}, Int{2}, "b", "c", 1.5, true};
  EXPECT_EQ("a1 2bc1.5 true", SprintV(mixed));
  EXPECT_EQ("a 1 2 b c 1.5 true\n", SprintlnV(mixed));
  // One default-constructed Any is a null operand and prints <nil>, unlike the empty list below,
  // which prints nothing.
  const Any none[1] = {};
  EXPECT_EQ("<nil>", SprintV(none));
  EXPECT_EQ("", SprintV({}));
  EXPECT_EQ("\n", SprintlnV({}));
  const Any values[] = {Bytes{"\x01"}, errors::New("e"), nullptr};
  EXPECT_EQ("[1] e <nil>", SprintV(values));
}

// Whatever the format, formatting produces text and never throws or reads out of bounds.
TEST(Sprintf, NeverThrowsOnArbitraryFormats) {
  // The repeated '%' makes directives frequent. Picks are single bytes, so the two-byte character
  // can be split and, like \xff, leave invalid UTF-8 in the format.
  constexpr std::string_view kAlphabet = "%%%%#0+- *.123456789vsdqTwxXfFeEgGtcUbo[]zA\xc3\xa9\xff";
  const Any args[] = {Int{-3},
                      Uint{7},
                      uint8_t{255},
                      1.5,
                      -kInf,
                      kNaN,
                      0.1f,
                      "text",
                      Bytes{std::string("\x00\xff", 2)},
                      true,
                      nullptr,
                      errors::New("e"),
                      kSecond,
                      Time(),
                      std::make_shared<plainObject>(),
                      std::make_shared<namedObject>("")};
  // The fixed seed gives the same formats on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int n = 0; n < 20000; ++n) {
    std::string format;
    const size_t len = rng() % 12;
    for (size_t i = 0; i < len; ++i) format += kAlphabet[rng() % kAlphabet.size()];
    const size_t first = rng() % std::size(args);
    const size_t count = rng() % 4;
    std::vector<Any> chosen;
    // Takes up to three neighbouring operands, wrapping at the end: first 15 and count 3 choose
    // indexes 15, 0 and 1.
    for (size_t i = 0; i < count; ++i) chosen.push_back(args[(first + i) % std::size(args)]);
    std::string out;
    EXPECT_NO_THROW(out = SprintfV(format, chosen)) << strconv::Quote(format);
    // Run as well because %w can wrap an operand here, which SprintfV does not do.
    EXPECT_NO_THROW((void)ErrorfV(format, chosen)) << strconv::Quote(format);
  }
}

}  // namespace
}  // namespace quelt
