/*
 * Exercises typed flags, flag sets, usage helpers and the column writer directly, without running
 * the command-line parser. A typed flag is built around a pointer to a caller's variable:
 * construction stores the default there, Parse writes through the pointer, and Description formats
 * what the variable holds now, so the tests check both the variable and the text. Most tests loop
 * over a table of cases, with SCOPED_TRACE naming the row that fails. An Error converts to true
 * when there is a failure, so EXPECT_FALSE on Parse or Validate means success.
 */
#include "flag/flag.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "flag/columns.h"
#include "platform/base/strconv.h"

namespace quelt::flag {
namespace {

// A flag counts as boolean only if it implements isBooleaner and IsBoolean() returns true. For a
// flag without that interface the cast gives null and the answer is false.
bool isBoolean(const Flag& f) {
  auto* b = dynamic_cast<const isBooleaner*>(&f);
  return b != nullptr && b->IsBoolean();
}

// Each typed flag: the default stored at once, the description read from the target, a value
// that is taken and one that is refused (leaving the target as it was).
TEST(TypedFlags, DefaultsDescriptionsAndParsing) {
  // The flags keep pointers to these variables, so they are declared before the table and outlive
  // it. b starts false while its default is true, which makes the store at construction visible.
  bool b = false;
  int64_t i = 0;
  std::string s;
  quelt::Duration d;
  address::Address a;
  int64_t z = 0;
  struct testCase {
    std::shared_ptr<Flag> flag;
    std::string description;  // right after construction
    std::string good;
    std::string descriptionAfterGood;
    std::string bad;  // empty when nothing is refused
    std::string badError;
    bool boolean;
  } cases[] = {
      {Bool("b", &b, true, "Enable", "b usage"), "Enable (default: true)", "false",
       "Enable (default: false)", "maybe", "strconv.ParseBool: parsing \"maybe\": invalid syntax",
       true},
      {Int("i", &i, -3, "Count", "i usage"), "Count (default: -3)", "42", "Count (default: 42)",
       " 5", "strconv.Atoi: parsing \" 5\": invalid syntax", false},
      {String("s", &s, "x y", "Name", "s usage"), "Name (default: \"x y\")", "",
       "Name (default: \"\")", "", "", false},
      {Duration("d", &d, 90 * kSecond, "Wait", "d usage"), "Wait (default: 1m30s)", "2h45m",
       "Wait (default: 2h45m0s)", "5", "time: missing unit in duration \"5\"", false},
      {ByteSize("z", &z, 16 << 20, "Budget", "z usage"), "Budget (default: 16MiB)", "8MB",
       "Budget (default: 8000000)", "8 MB", "invalid byte size \"8 MB\"", false},
      {Address("a", &a, {}, "Server", "a usage"), "Server (default: \"\")", "ws://host/p",
       "Server (default: \"ws://host/p\")", "ws://host", "a websocket must have a path", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.flag->Name());
    // Each row's usage text is its name followed by " usage", so one comparison covers both
    // accessors.
    EXPECT_EQ(c.flag->Name() + " usage", c.flag->Usage());
    EXPECT_EQ(c.boolean, isBoolean(*c.flag));
    EXPECT_EQ(c.description, c.flag->Description());
    EXPECT_FALSE(c.flag->Parse(c.good));
    EXPECT_EQ(c.descriptionAfterGood, c.flag->Description());
    // The string row has no bad value because it accepts every text, even an empty one. In the
    // other rows the description must still show the good value after the refusal.
    if (!c.bad.empty()) {
      EXPECT_EQ(c.badError, c.flag->Parse(c.bad).Message());
      EXPECT_EQ(c.descriptionAfterGood, c.flag->Description());
    }
  }
  // These are the good values from the table, read from the variables themselves: the refused
  // values that came after them have changed nothing.
  EXPECT_FALSE(b);
  EXPECT_EQ(42, i);
  EXPECT_EQ("", s);
  EXPECT_EQ(2 * kHour + 45 * kMinute, d);
  EXPECT_EQ("ws://host/p", a.String());
  EXPECT_EQ(8000000, z);

  // The flag reads its target at every call, whoever wrote it.
  auto count = Int("count", &i, 7, "Count", "");
  // Constructing count put 7 into i, replacing the 42 parsed earlier. This direct write bypasses
  // Parse, yet the description must follow it.
  i = 8;
  EXPECT_EQ("Count (default: 8)", count->Description());
}

// Each element is read as an address; a refused list leaves the target as it was.
TEST(AddressList, ParsesEachElementAndShowsTheList) {
  std::vector<address::Address> list;
  auto f = AddressList("servers", &list, {address::New("db:8086").value}, "Servers", "u");
  EXPECT_EQ("Servers (comma-separated; default: \"db:8086\")", f->Description());
  EXPECT_FALSE(isBoolean(*f));

  // Blanks around an element are dropped, so " a:1 " is shown as "a:1" below. The colons inside
  // "[::1]:2" do not split it; only commas do.
  ASSERT_FALSE(f->Parse(" a:1 ,[::1]:2,ws://h/p"));
  ASSERT_EQ(3u, list.size());
  EXPECT_EQ("[::1]:2", list[1].String());
  EXPECT_EQ("Servers (comma-separated; default: \"a:1,[::1]:2,ws://h/p\")", f->Description());

  // Elements are numbered from 1, and a trailing comma creates an empty last element: "a:1," fails
  // at element 2.
  const std::pair<std::string, std::string> refused[] = {
      {"a:1,,b:2", "element 2 is empty"},
      {"a:1,", "element 2 is empty"},
      {",a:1", "element 1 is empty"},
      {"a:1, b:0", "element 2 (b:0): the port number (0) must be between 1 and 65535"},
      {"a:1,ws://h", "element 2 (ws://h): a websocket must have a path"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(message, f->Parse(text).Message());
    // Several of these texts begin with a valid "a:1". A size of 3 shows that elements read before
    // the failure never reach the target.
    EXPECT_EQ(3u, list.size());
  }
  // The range error stays reachable through errors::Is, so callers need not compare message text.
  EXPECT_TRUE(errors::Is(f->Parse("a:99999999999999999999"), strconv::ErrRange()));

  // A text of blanks alone means an empty list, unlike an empty element between commas, which is
  // refused.
  ASSERT_FALSE(f->Parse("  "));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ("Servers (comma-separated; default: \"\")", f->Description());
}

TEST(ByteSize, ParsesUnitsAndRefusesTheRest) {
  // The two overflow rows sit exactly one past the maximum: 9223372036854775808 is 2^63 in plain
  // digits, and 8589934592GiB is 2^33 * 2^30, which overflows only once the unit is applied.
  struct testCase {
    std::string text;
    int64_t want;
    std::string err;  // empty for success
  } cases[] = {
      {"0", 0, ""},
      {"4096", 4096, ""},
      {"100B", 100, ""},
      {"512KiB", 512 << 10, ""},
      {"64MiB", int64_t{64} << 20, ""},
      {"2GiB", int64_t{2} << 30, ""},
      {"8MB", 8000000, ""},
      {"3KB", 3000, ""},
      {"1GB", 1000000000, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"", 0, "invalid byte size \"\""},
      {"MiB", 0, "invalid byte size \"MiB\""},
      {"-1", 0, "invalid byte size \"-1\""},
      {"1.5MiB", 0, "invalid byte size \"1.5MiB\""},
      {"16mib", 0, "invalid byte size \"16mib\""},
      {"16 MiB", 0, "invalid byte size \"16 MiB\""},
      {"1TiB", 0, "invalid byte size \"1TiB\""},
      {"9223372036854775808", 0, "byte size \"9223372036854775808\" is too large"},
      {"8589934592GiB", 0, "byte size \"8589934592GiB\" is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [n, err] = ParseByteSize(c.text);
    EXPECT_EQ(c.err, err ? err.Message() : "");
    if (c.err.empty()) {
      EXPECT_EQ(c.want, n);
      // What is printed reads back as the same number.
      EXPECT_EQ(c.want, ParseByteSize(FormatByteSize(n)).value);
    }
  }
  EXPECT_EQ("16MiB", FormatByteSize(16 << 20));
  // 1536KiB is 1.5MiB, not a whole number of MiB, so the smaller unit is used. 1000 is not a
  // multiple of 1024 and stays a plain number.
  EXPECT_EQ("1536KiB", FormatByteSize(1536 << 10));
  EXPECT_EQ("1000", FormatByteSize(1000));
  EXPECT_EQ("0", FormatByteSize(0));
}

TEST(TypedFlags, NullTargetPanics) {
  EXPECT_THROW(Bool("b", nullptr, false, "", ""), PanicError);
  EXPECT_THROW(String("s", nullptr, "", "", ""), PanicError);
}

TEST(BasicSet, FlagsSortedByLowerCaseThenExactName) {
  bool v = false;
  std::vector<std::shared_ptr<Flag>> given;
  for (std::string name : {"b", "B", "ab", "A_", "a"})
    given.push_back(Bool(name, &v, false, "", ""));
  auto set = NewBasicSet("Set", given);
  given.clear();  // the set holds its own copy
  set->Add({Bool("Aa", &v, false, "", "")});

  std::vector<std::string> names;
  for (const auto& f : set->Flags()) names.push_back(f->Name());
  // Lower-casing decides first: '_' sorts before 'a', so "A_" precedes "Aa", though upper-case 'A'
  // would sort before '_'. "B" and "b" tie when lowered, and the exact name puts "B" first.
  EXPECT_EQ((std::vector<std::string>{"a", "A_", "Aa", "ab", "B", "b"}), names);
}

TEST(BasicSet, TextsAndValidation) {
  auto set = NewBasicSet("Name");
  EXPECT_EQ("Name", set->Name());
  EXPECT_TRUE(set->Flags().empty());
  EXPECT_EQ("", set->UsageHeader());
  EXPECT_EQ("", set->UsageFooter());
  EXPECT_FALSE(set->Validate());

  set->SetUsageHeader("header");
  set->SetUsageFooter("footer");
  EXPECT_EQ("header", set->UsageHeader());
  EXPECT_EQ("footer", set->UsageFooter());

  Error refused = errors::New("refused");
  set->SetValidate([&] { return refused; });
  EXPECT_EQ(refused, set->Validate());
  EXPECT_THROW(set->SetValidate(nullptr), PanicError);
  // The null function was refused before it could replace the earlier one, which still answers.
  EXPECT_EQ(refused, set->Validate());
}

TEST(ErrHelp, IsOneDistinguishedError) {
  EXPECT_EQ("flag: help requested", ErrHelp().Message());
  EXPECT_EQ(ErrHelp(), ErrHelp());
}

TEST(AddressEnvUsage, ReportsTheVariable) {
  constexpr char kVar[] = "QUELT_FLAG_TEST_ADDRESS";
  const std::string prefix =
      "The value of the flag -log-address should either take the form \"hostname[:port]\" or be "
      "a web-socket URI \"ws://host/path\". The default value can be specified using the "
      "environment variable QUELT_FLAG_TEST_ADDRESS (";
  struct testCase {
    const char* value;  // nullptr: unset
    std::string status;
  } cases[] = {
      {nullptr, "currently unset"},
      {"ws://host", "current value \"ws://host\", which is invalid"},
      {"localhost:1", "current value \"localhost:1\", which is valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The variable is removed explicitly, so a value inherited from the environment cannot affect
    // the first row.
    if (c.value == nullptr) {
      ::unsetenv(kVar);
    } else {
      ::setenv(kVar, c.value, 1);
    }
    EXPECT_EQ(prefix + c.status + ").", AddressEnvUsage("log-address", kVar));
  }
  ::unsetenv(kVar);
}

TEST(ColumnWriter, PadsTheFirstCellToOneWidth) {
  // The column is the widest first cell plus 2, but at least 12. "  -a" has 4 characters and gets
  // 8 spaces; beside "  -abcdefghijk", with 14, the column is 16 and it gets 12.
  struct testCase {
    std::string name;
    std::string in;
    std::string out;
  } cases[] = {
      {"minimum width", "  -a\tA\n  -bb\tB\n", "  -a        A\n  -bb       B\n"},
      {"widest cell plus padding", "  -a\tA\n  -abcdefghijk\tB\n",
       "  -a            A\n  -abcdefghijk  B\n"},
      {"characters, not bytes", "  -\u00b5\u00b5\u00b5\u00b5\u00b5\u00b5\u00b5\u00b5\u00b5\tA\n",
       "  -\u00b5\u00b5\u00b5\u00b5\u00b5\u00b5\u00b5\u00b5\u00b5  A\n"},
      {"only the first tab separates", "  -a\tA\tB\n", "  -a        A\tB\n"},
      {"an empty description still pads", "  -a\t\n", "  -a        \n"},
      {"lines without a tab pass", "  -a\tA\nmore\n", "  -a        A\nmore\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    columnWriter w(12, 2, ' ');
    w.Write(c.in);
    EXPECT_EQ(c.out, w.Flush());
    // Flush hands over the text and empties the writer, so a second call has nothing to return.
    EXPECT_EQ("", w.Flush());
  }
}

}  // namespace
}  // namespace quelt::flag
