#include "metrics/fieldtypes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/refusal.h"

namespace quelt::metrics {
namespace {

const Time kWhen = Time::Unix(1600000000, 0);

Point point(const std::string& name, Fields fields) {
  auto [p, err] = RawPoint(name, fields, {}, kWhen);
  if (err) ADD_FAILURE() << err.Message();
  return p;
}

TEST(FieldTypes, RefusesAFieldGivenAnotherTypeInTheSameCall) {
  struct step {
    Point p;
    std::string want;  // the refusal's text, empty for none
  };
  struct Case {
    std::string desc;
    bool unsignedSuffix;
    std::vector<step> steps;
  };
  const std::string conflictV = "field type conflict: input field \"v\" on measurement \"m\" is ";
  const std::vector<Case> cases = {
      {"same type again", false, {{point("m", {{"v", 1.0}}), ""}, {point("m", {{"v", 2.5}}), ""}}},
      {"integer after float",
       false,
       {{point("m", {{"v", 1.0}}), ""},
        {point("m", {{"v", Int(2)}}), conflictV + "type integer, already exists as type float"}}},
      {"boolean after string",
       false,
       {{point("m", {{"v", std::string("up")}}), ""},
        {point("m", {{"v", true}}), conflictV + "type boolean, already exists as type string"}}},
      {"times and durations are strings",
       false,
       {{point("m", {{"v", std::string("x")}}), ""},
        {point("m", {{"v", kWhen}}), ""},
        {point("m", {{"v", kSecond}}), ""}}},
      {"the integer kinds are one type",
       false,
       {{point("m", {{"v", int8_t{1}}}), ""},
        {point("m", {{"v", Uint(2)}}), ""},
        {point("m", {{"v", uint32_t{3}}}), ""},
        {point("m", {{"v", int64_t{4}}}), ""}}},
      {"uint64 is an integer without the unsigned suffix",
       false,
       {{point("m", {{"v", int64_t{1}}}), ""}, {point("m", {{"v", uint64_t{2}}}), ""}}},
      {"uint64 is unsigned with the unsigned suffix",
       true,
       {{point("m", {{"v", int64_t{1}}}), ""},
        {point("m", {{"v", uint64_t{2}}}),
         conflictV + "type unsigned, already exists as type integer"},
        {point("m", {{"v", Uint(3)}}), ""}}},
      {"the same key in another measurement",
       false,
       {{point("m", {{"v", 1.0}}), ""},
        {point("n", {{"v", true}}), ""},
        {point("m", {{"v", 2.0}}), ""},
        {point("n", {{"v", 1.0}}),
         "field type conflict: input field \"v\" on measurement \"n\" is type float, already "
         "exists as type boolean"}}},
      {"the first conflicting key of a point is named",
       false,
       {{point("m", {{"a", 1.0}, {"b", 1.0}, {"c", 1.0}}), ""},
        {point("m", {{"b", true}, {"c", Int(1)}}),
         "field type conflict: input field \"b\" on measurement \"m\" is type boolean, already "
         "exists as type float"}}},
      {"a refused point leaves nothing behind",
       false,
       {{point("m", {{"v", 1.0}}), ""},
        {point("m", {{"a", true}, {"v", Int(1)}, {"z", true}}),
         conflictV + "type integer, already exists as type float"},
        {point("m", {{"a", Int(1)}, {"z", std::string("s")}}), ""},
        {point("m", {{"v", 2.0}}), ""}}},
      {"keys learnt between known ones",
       false,
       {{point("m", {{"b", 1.0}, {"d", 1.0}}), ""},
        {point("m", {{"a", true}, {"c", true}, {"e", true}}), ""},
        {point("m", {{"a", true}, {"b", 1.0}, {"c", true}, {"d", 1.0}, {"e", true}}), ""},
        {point("m", {{"c", 1.0}}),
         "field type conflict: input field \"c\" on measurement \"m\" is type float, already "
         "exists as type boolean"},
        {point("m", {{"e", 1.0}}),
         "field type conflict: input field \"e\" on measurement \"m\" is type float, already "
         "exists as type boolean"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc);
    FieldTypes types(c.unsignedSuffix);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(i));
      const Error err = types.Check(c.steps[i].p);
      EXPECT_EQ(err.Message(), c.steps[i].want);
      if (err) {
        ASSERT_NE(RefusalOf(err), nullptr);
        EXPECT_EQ(RefusalOf(err)->Kind(), Refused::kUnwritable);
      }
    }
  }
}

TEST(FieldTypes, ForgetsPastItsBoundAndKeepsChecking) {
  FieldTypes types;
  ASSERT_FALSE(types.Check(point("first", {{"v", 1.0}})));
  // Measurements of long names, until what is remembered has passed the bound.
  const std::string longName(200, 'x');
  const size_t many = FieldTypes::kMaxRememberedBytes / 200 + 1;
  for (size_t i = 0; i < many; ++i) {
    ASSERT_FALSE(types.Check(point(longName + std::to_string(i), {{"v", 1.0}})));
  }
  // Forgotten: the earliest measurement's type is no longer known.
  EXPECT_FALSE(types.Check(point("first", {{"v", true}})));
  EXPECT_EQ(types.Check(point("first", {{"v", 1.0}})).Message(),
            "field type conflict: input field \"v\" on measurement \"first\" is type float, "
            "already exists as type boolean");
}

}  // namespace
}  // namespace quelt::metrics
