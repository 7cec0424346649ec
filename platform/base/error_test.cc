/*
 * Exercises Error as a value: null as success, comparison by identity, chains of causes, Result
 * and the panic exception. An error type local to the tests carries a code and an optional cause,
 * so that chains can be built and the concrete type found again.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace quelt {
namespace {

// Message gives the code alone; the cause is reachable only through Unwrap or the field.
class codeError final : public ErrorImpl {
 public:
  explicit codeError(int code, Error cause = {}) : code(code), cause(std::move(cause)) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  Error Unwrap() const override { return cause; }
  const int code;
  const Error cause;
};

TEST(Error, NullIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ("", ok.Message());
  EXPECT_EQ(Error(), errors::Unwrap(ok));
  EXPECT_TRUE(errors::Is(ok, Error()));
}

TEST(Error, SentinelsCompareByIdentity) {
  // Equal text in two separate objects, so a comparison by text would fail the checks below.
  Error a = errors::New("x"), b = errors::New("x");
  EXPECT_TRUE(a);
  EXPECT_EQ("x", a.Message());
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(errors::Is(a, a));
  EXPECT_FALSE(errors::Is(a, b));
  EXPECT_FALSE(errors::Is(a, Error()));
}

TEST(Error, SentinelsShareNoCount) {
  // Sentinels live as long as the process, as the ones the packages keep in statics.
  static const Error* const sentinel = new Error(errors::Sentinel("EOF"));
  const Error& s = *sentinel;
  Error copy = s;
  EXPECT_TRUE(copy);
  EXPECT_EQ("EOF", copy.Message());
  // shared_ptr equality compares the stored pointers, so the copy matches although neither handle
  // has a control block.
  EXPECT_EQ(s, copy);
  EXPECT_TRUE(errors::Is(errors::Make<codeError>(1, copy), s));
}

TEST(Error, IsAndAsWalkTheChain) {
  Error root = errors::New("root");
  Error mid = errors::Make<codeError>(7, root);
  Error top = errors::Make<codeError>(9, mid);
  EXPECT_TRUE(errors::Is(top, root));
  EXPECT_EQ(mid, errors::Unwrap(top));
  // Both top and mid are codeErrors; As stops at the outermost, hence 9 and not 7.
  const codeError* c = errors::As<codeError>(top);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(9, c->code);
  EXPECT_EQ(nullptr, errors::As<codeError>(root));
}

TEST(Error, ResultReadsWithStructuredBindings) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return {0, errors::New("failed")};
    return {42, {}};
  };
  auto [v, err] = f(false);
  EXPECT_EQ(42, v);
  EXPECT_FALSE(err);
  auto [w, err2] = f(true);
  EXPECT_EQ("failed", err2.Message());
}

TEST(Panic, ThrowsPanicErrorWithTheMessage) {
  try {
    Panic("Invalid tags: x");
    FAIL();
  } catch (const PanicError& p) {
    EXPECT_STREQ("Invalid tags: x", p.what());
  }
}

}  // namespace
}  // namespace quelt
