/*
 * Checks the running order of entries, the containment of failures, late additions, absent groups
 * and the process-wide group. Entries record their runs in local variables captured by reference,
 * and panicText turns an expected panic into a string to compare.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cleanup/cleanup.h"

namespace quelt::cleanup {
namespace {

std::string panicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const PanicError& p) {
    return p.Message();
  }
  // Reached only when fn returned; no expected message equals this text, so a missing panic fails
  // the comparison.
  return "no panic";
}

TEST(Group, RunWithoutEntries) {
  Group g("g");
  EXPECT_FALSE(g.Run());
  EXPECT_FALSE(g.Run());
}

TEST(Group, RunsNewestFirstAndReturnsFirstErrorInThatOrder) {
  Group g("g");
  std::vector<std::string> ran;
  Error e1 = errors::New("e1"), e2 = errors::New("e2");
  g.Add([&] {
    ran.push_back("A");
    return e2;
  });
  g.Add([&] {
    ran.push_back("B");
    return e1;
  });
  g.Add([&] {
    ran.push_back("C");
    return Error();
  });
  // C succeeds, then B fails with e1 and A with e2; B ran before A, so e1 is returned.
  EXPECT_EQ(e1, g.Run());
  EXPECT_EQ((std::vector<std::string>{"C", "B", "A"}), ran);

  // The entries are gone after a Run.
  EXPECT_FALSE(g.Run());
  EXPECT_EQ(3u, ran.size());
}

// Run succeeds unless thrower_ throws, which lets the cases throw values of any type, even an int.
class throwingRunable final : public Runable {
 public:
  explicit throwingRunable(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
  Error Run() override {
    thrower_();
    return {};
  }

 private:
  std::function<void()> thrower_;
};

TEST(Group, ContainsFailuresEscapingAnEntry) {
  const std::pair<std::shared_ptr<Runable>, std::string> cases[] = {
      {std::make_shared<throwingRunable>([] { Panic("boom"); }), "Panic in Runable: boom"},
      {std::make_shared<throwingRunable>([] { throw std::runtime_error("boom"); }),
       "Panic in Runable: boom"},
      {std::make_shared<throwingRunable>([] { throw 42; }), "Panic in Runable: unknown exception"},
      {nullptr,
       "Panic in Runable: runtime error: invalid memory address or nil pointer dereference"},
  };
  for (const auto& [entry, message] : cases) {
    SCOPED_TRACE(message);
    Group g("g");
    bool earlierRan = false;
    g.Add([&] {
      earlierRan = true;
      return Error();
    });
    // Added last, so it runs first; earlierRan then shows that its failure did not stop the older
    // entry.
    g.AddRunable(entry);
    EXPECT_EQ(message, g.Run().Message());
    EXPECT_TRUE(earlierRan);
  }
}

TEST(Group, EntryAddedDuringRunWaitsForNextRun) {
  Group g("g");
  int lateRuns = 0;
  g.Add([&] {
    // Run has already taken its list and released the lock, so this addition neither deadlocks nor
    // joins the current run.
    g.Add([&] {
      lateRuns++;
      return Error();
    });
    return Error();
  });
  EXPECT_FALSE(g.Run());
  EXPECT_EQ(0, lateRuns);
  EXPECT_FALSE(g.Run());
  EXPECT_EQ(1, lateRuns);
}

TEST(Group, Absent) {
  Group g;
  EXPECT_FALSE(g);
  EXPECT_EQ("", g.String());
  EXPECT_FALSE(g.Run());
  EXPECT_EQ("Uninitialised Group", panicText([&] { g.Add([] { return Error(); }); }));
  EXPECT_EQ("Uninitialised Group", panicText([&] { g.AddRunable(nullptr); }));
  // The function is tested before the group.
  EXPECT_EQ("Illegal nil function", panicText([&] { g.Add(nullptr); }));
  EXPECT_EQ("Illegal nil function", panicText([] { Group("g").Add(nullptr); }));
}

TEST(DefaultGroup, PackageLevelAddAndRun) {
  EXPECT_EQ("Default", DefaultGroup().String());
  EXPECT_EQ("Illegal nil function", panicText([] { Add(nullptr); }));
  Error e = errors::New("e");
  Add([&] { return e; });
  // Qualified, because inside a TEST body a plain Run would name the member of testing::Test. This
  // run also empties the shared group, whose entry refers to the local e.
  EXPECT_EQ(e, cleanup::Run());
  EXPECT_FALSE(cleanup::Run());
}

}  // namespace
}  // namespace quelt::cleanup
