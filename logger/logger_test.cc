/*
 * Checks the logger from the caller's side: what text and data reach the MessageFunc, and what
 * comes back from it. Most tests give Logger::New a function, often from capture, then compare the
 * recorded messages or the returned errors. The context forms hand back the function's error,
 * while the plain forms return nothing. The remaining cases run without a function or without a
 * logger at all.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.h"

namespace quelt::logger {
namespace {

// A MessageFunc that keeps every message and answers with a chosen error.
struct capture {
  std::vector<Message> got;
  // Read at each call through the captured this, so it may be set before or after Func() is
  // called.
  Error answer;

  // The returned function points back at this object, so the capture must stay in place and
  // outlive every use of the logger built on it.
  MessageFunc Func() {
    return [this](const Context&, const Message& m) {
      got.push_back(m);
      return answer;
    };
  }
};

TEST(Logger, WithoutMessageFuncDoesNothing) {
  auto l = Logger::New("h", "x", nullptr);
  EXPECT_FALSE(l->PrintfContext(Background(), "a %d", 1));
  EXPECT_FALSE(l->PrintContext(Background(), 1, 2));
  EXPECT_FALSE(l->PrintlnContext(Background(), "a"));
  EXPECT_FALSE(l->JSONContext(Background(), Any(1), "j"));
  l->Printf("a");
  l->Print("a");
  l->Println("a");
  l->JSON(Any(1), "a");
  EXPECT_EQ("h", l->Identifier());
  EXPECT_EQ("x", l->LogName());
}

TEST(Logger, TextsOfEveryOperation) {
  capture c;
  auto l = Logger::New("h-1", "prog", c.Func());
  // The same logger seen through the general interface; calls by either pointer end up in c.got,
  // in call order.
  std::shared_ptr<log::Interface> asLog = l;

  asLog->Printf("n=%d s=%s", 3, "x");
  l->Print(1, 2);
  l->Println("a", "b");
  l->Print("a", "b");  // one verb per value: a space even between two texts
  // No values still produce a message, with empty text, which is the fifth entry of want.
  l->Print();
  log::print(asLog.get(), std::vector<Any>{Any(1.5), Any("y")});
  log::println(asLog.get(), std::vector<Any>{Any("z")});
  l->JSON(Any(42), "with %s", "data");

  const std::vector<std::string> want = {"n=3 s=x", "1 2",   "a b", "a b",
                                         "",        "1.5 y", "z",   "with data"};
  // ASSERT ends the test on a count mismatch, since the loop below indexes c.got by positions of
  // want.
  ASSERT_EQ(want.size(), c.got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(want[i], c.got[i].Message);
    EXPECT_EQ("h-1", c.got[i].Identifier);
    EXPECT_EQ("prog", c.got[i].LogName);
    // Only the JSON call, last of the eight, carries data: i = 7 gives 8 == 8, and every earlier i
    // gives false.
    EXPECT_EQ(i + 1 == want.size(), c.got[i].Data.has_value());
  }
  EXPECT_EQ(Any(42), *c.got.back().Data);
}

TEST(Logger, ContextFormsReturnTheSinksError) {
  capture c;
  c.answer = errors::New("sink failed");
  auto l = Logger::New("h", "x", c.Func());
  EXPECT_EQ(c.answer, l->PrintfContext(Background(), "a"));
  EXPECT_EQ(c.answer, l->PrintContext(Background(), "a"));
  EXPECT_EQ(c.answer, l->PrintlnContext(Background(), "a"));
  EXPECT_EQ(c.answer, l->JSONContext(Background(), Any(), "a"));
  l->Printf("dropped");  // the error goes nowhere
  // Four context calls plus the Printf: the sink ran for that one too, although its error was
  // dropped.
  EXPECT_EQ(5u, c.got.size());
}

TEST(Logger, ThrowingMessageFunc) {
  struct Case {
    std::function<void()> thrower;
    std::string want;
  };
  // One row per way of obtaining the text: a Panic, a standard exception with its what(), and a
  // thrown int, which has no text to offer.
  const std::vector<Case> cases = {
      {[] { Panic("sink is broken"); }, "panic in MessageFunc: sink is broken"},
      {[] { throw std::runtime_error("bad state"); }, "panic in MessageFunc: bad state"},
      {[] { throw 7; }, "panic in MessageFunc: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto l = Logger::New("h", "x", [&](const Context&, const Message&) -> Error {
      c.thrower();
      return {};
    });
    EXPECT_EQ(c.want, l->PrintfContext(Background(), "a").Message());
    EXPECT_EQ(c.want, l->JSONContext(Background(), Any(1), "a").Message());
    // There is no result to compare here; an exception leaving Println would fail the test.
    l->Println("not thrown further");
  }
}

TEST(Logger, String) {
  EXPECT_EQ(R"(Logger{Identifier: "h-1", LogName: "x"})",
            Logger::New("h-1", "x", nullptr)->String());
  // The quote inside the identifier appears as it is: String adds quotes around the values but
  // does not escape them.
  EXPECT_EQ(R"(Logger{Identifier: "a"b", LogName: ""})", Logger("a\"b", "", nullptr).String());
  // The free functions accept a null pointer and answer as for a logger with empty names.
  const std::shared_ptr<Logger> absent;
  EXPECT_EQ(R"(Logger{Identifier: "", LogName: ""})", String(absent));
  EXPECT_EQ("", Identifier(absent));
  EXPECT_EQ("", LogName(absent));
  EXPECT_FALSE(log::isLoggingToDiscard(Logger::New("h", "x", nullptr).get()));
  EXPECT_FALSE(log::closeLog(Logger::New("h", "x", nullptr)));
}

}  // namespace
}  // namespace quelt::logger
