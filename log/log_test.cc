/*
 * Checks the loggers and combinators by two kinds of evidence: the bytes that reach file
 * descriptor 2, and what fake loggers record. CaptureStderr redirects the descriptor around a
 * callback, while Recorder keeps raw formats and values, so that merging and fallback can be told
 * apart from rendered text. Closable and CountingStringer count closes and renderings. Descriptor
 * 2 and the process logger belong to the whole process, so the tests depend on running one after
 * another.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fmt.h"

namespace quelt::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Everything written to file descriptor 2 while fn runs. A reader thread drains the pipe so
// that writers never block on a full one.
std::string CaptureStderr(const std::function<void()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe failed";
  // This duplicate is the only way back to the real standard error once descriptor 2 points at the
  // pipe.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  std::string out;
  // The descriptor is captured by value, but out by reference: until the join below, only this
  // thread may touch it.
  std::thread reader([&out, fd = fds[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  // fn must join any threads it starts, because a line written after it returns would miss the
  // capture.
  fn();
  ::dup2(saved, STDERR_FILENO);  // closes the pipe's last write end: the reader sees EOF
  ::close(saved);
  // Joining makes out complete and visible to this thread before it is returned.
  reader.join();
  ::close(fds[0]);
  return out;
}

struct Call {
  std::string format;
  std::vector<Any> values;
  // Lets ElementsAre compare a whole call, format and values together.
  friend bool operator==(const Call&, const Call&) = default;
  // GoogleTest finds this by argument-dependent lookup and uses it to show calls in failure
  // messages.
  friend void PrintTo(const Call& c, std::ostream* os) {
    *os << '"' << c.format << "\" with";
    for (const Any& v : c.values) *os << ' ' << FormatValue(v);
  }
};

// A logger that offers only Printf and keeps every call; optionally it also formats the line,
// as a real destination would.
class Recorder final : public Interface {
 public:
  explicit Recorder(bool format = false) : format_(format) {}
  void PrintfV(std::string_view format, std::span<const Any> args) override {
    // One lock covers both lists, so with formatting on, calls_ and lines_ keep the same order.
    std::lock_guard lock(m_);
    // Format and values are copied because the view and the span need not outlive the call;
    // logPrefixWith, for one, passes locals.
    calls_.push_back({std::string(format), {args.begin(), args.end()}});
    if (format_) lines_.push_back(SprintfV(format, args));
  }
  std::vector<Call> Calls() const {
    // The copy is made under the lock, so callers may inspect it while other threads still log.
    std::lock_guard lock(m_);
    return calls_;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  const bool format_;
  mutable std::mutex m_;
  std::vector<Call> calls_;
  std::vector<std::string> lines_;
};

// Returns the same configured error from every Close and counts the calls, so a double close shows
// up as 2. The counter is a plain int: close it from one thread at a time.
class Closable final : public Interface, public closer {
 public:
  explicit Closable(Error err = Error()) : err_(std::move(err)) {}
  void PrintfV(std::string_view, std::span<const Any>) override {}
  Error Close() override {
    ++closed;
    return err_;
  }
  int closed = 0;

 private:
  const Error err_;
};

// Counts how often its text is asked for: formatting a line that holds it asks once.
class CountingStringer final : public Object, public Stringer {
 public:
  std::string TypeName() const override { return "*log.CountingStringer"; }
  std::string String() const override {
    ++calls;
    return "counted";
  }
  // Mutable because String is const, and it is String that has to count.
  mutable std::atomic<int> calls{0};
};

// Calls can be nested to build chains of SwapLoggers; passing null gives one with an installed
// null, which differs from a fresh one.
std::shared_ptr<SwapLogger> SwapHolding(std::shared_ptr<Interface> l) {
  auto s = std::make_shared<SwapLogger>();
  s->Swap(std::move(l));
  return s;
}

TEST(Stderr, PrintfEndsEveryLineWithOneNewline) {
  const struct {
    // The three cases cover a missing newline, one already present, and the empty format, which
    // has no last character to look at.
    std::string_view format;
    std::string want;
  } cases[] = {{"a", "a\n"}, {"a\n", "a\n"}, {"", "\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.want, CaptureStderr([&] { Stderr()->Printf(c.format); }));
  }
  EXPECT_EQ("n=3 s=x\n", CaptureStderr([] { Stderr()->Printf("n=%d s=%s", 3, "x"); }));
}

TEST(Stderr, PrintAndPrintln) {
  auto* p = dynamic_cast<printer*>(Stderr().get());
  auto* pl = dynamic_cast<printlner*>(Stderr().get());
  ASSERT_NE(nullptr, p);
  ASSERT_NE(nullptr, pl);
  // Without closer, closeLog leaves this logger alone and reports no error.
  EXPECT_EQ(nullptr, dynamic_cast<closer*>(Stderr().get()));
  // Print puts a space only between two operands that are both not text, here 1 and 2, giving "a1
  // 2b"; Println separates all four.
  const Any values[] = {"a", 1, 2, "b"};
  EXPECT_EQ("a1 2b", CaptureStderr([&] { p->PrintV(values); }));
  EXPECT_EQ("a 1 2 b\n", CaptureStderr([&] { pl->PrintlnV(values); }));
}

TEST(Stderr, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 300;
  // Each line is 205 bytes: "<", one digit, a space, 200 payload bytes, ">" and the newline. That
  // is below the 512 bytes POSIX guarantees to be atomic on a pipe, so one write per line cannot
  // be split.
  const std::string payload(200, 'x');
  const std::string out = CaptureStderr([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) Stderr()->Printf("<%d %s>", t, payload);
      });
    }
    // Joined inside the callback, while descriptor 2 still leads to the pipe.
    for (auto& th : threads) th.join();
  });
  size_t lines = 0;
  // Each round takes the text up to the next newline and moves start past it; an interleaved line
  // would fail the checks on its first character or its payload.
  for (size_t start = 0; start < out.size(); ++lines) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(std::string::npos, end);
    const std::string line = out.substr(start, end - start);
    ASSERT_EQ('<', line.front()) << line;
    // Starting at the first space skips the thread number, which varies.
    ASSERT_EQ(" " + payload + ">", line.substr(line.find(' '))) << line;
    start = end + 1;
  }
  // 8 threads of 300 lines make 2400; a lost or merged line would change the count.
  EXPECT_EQ(size_t{kThreads * kLines}, lines);
}

TEST(ProcessLogger, DiscardsUntilSetAndHandsOutSnapshots) {
  // Holds only while nothing earlier in the process has called SetLogger.
  EXPECT_EQ(Discard(), Log());
  EXPECT_EQ("", CaptureStderr([] { Log()->Printf("lost"); }));

  SetLogger(Stderr());
  const auto taken = Log();
  EXPECT_EQ(Stderr(), taken);
  // Installs Discard, so the process logger is silent again when the test ends.
  SetLogger(nullptr);
  EXPECT_EQ(Discard(), Log());
  EXPECT_EQ(Stderr(), taken);
}

TEST(PrefixWith, TheDocumentedExamplePrintsOnStderr) {
  // The two prefixes become one format, "[a] [%s]", with "b" as its only stored value.
  const auto lg = PrefixWith(PrefixWith(Stderr(), "[a]"), "[%s]", "b");
  EXPECT_EQ("[a] [b] n=3\n", CaptureStderr([&] { lg->Printf("n=%d", 3); }));
}

TEST(PrefixWith, ReturnsDiscardOrTheLoggerItself) {
  EXPECT_EQ(Discard(), PrefixWith(Discard(), "[a]", 1));
  EXPECT_EQ(Discard(), PrefixWith(nullptr, "[a]"));
  const auto rec = std::make_shared<Recorder>();
  // With an empty format the values are ignored and no wrapper is made.
  EXPECT_EQ(rec, PrefixWith(rec, "", 1, "ignored"));
  // An empty SwapLogger discards for now but is still wrapped, since a logger may be installed
  // later.
  const auto swap = std::make_shared<SwapLogger>();
  const auto wrapped = PrefixWith(swap, "[s]");
  ASSERT_NE(nullptr, dynamic_cast<logPrefixWith*>(wrapped.get()));
  EXPECT_EQ(swap, dynamic_cast<logPrefixWith*>(wrapped.get())->l());
}

TEST(PrefixWith, WrappersMergeFormatsAndValues) {
  const auto rec = std::make_shared<Recorder>();
  const auto outer = PrefixWith(PrefixWith(rec, "[%s:%d]", "a", 1), "[%s]", "b");
  auto* merged = dynamic_cast<logPrefixWith*>(outer.get());
  ASSERT_NE(nullptr, merged);
  // The wrapper points straight at rec, not at the inner wrapper, so a line passes through one
  // level only.
  EXPECT_EQ(rec, merged->l());

  outer->Printf("n=%d", 3);
  outer->Printf("");
  // The prefix's values come before the caller's, matching the order of the verbs. The empty
  // format adds neither a space nor a value.
  EXPECT_THAT(rec->Calls(), ElementsAre(Call{"[%s:%d] [%s] n=%d", {"a", 1, "b", 3}},
                                        Call{"[%s:%d] [%s]", {"a", 1, "b"}}));
}

TEST(PrefixWith, EmptyFormatPrintsThePrefixAlone) {
  const auto lg = PrefixWith(Stderr(), "[%s]", "x");
  EXPECT_EQ("[x]\n", CaptureStderr([&] { lg->Printf(""); }));
}

TEST(PrefixWith, FollowsTheSwapLoggerItWraps) {
  const auto swap = std::make_shared<SwapLogger>();
  const auto lg = PrefixWith(swap, "[p]");
  // The wrapper has no state of its own here: it asks the SwapLogger each time, so the answer
  // flips after the Swap below.
  EXPECT_TRUE(isLoggingToDiscard(lg.get()));
  EXPECT_EQ("", CaptureStderr([&] { lg->Printf("first"); }));
  swap->Swap(Stderr());
  EXPECT_FALSE(isLoggingToDiscard(lg.get()));
  EXPECT_EQ("[p] second\n", CaptureStderr([&] { lg->Printf("second"); }));
}

TEST(PrefixWith, CloseClosesTheWrappedLogger) {
  const auto inner = std::make_shared<Closable>(errors::New("closed"));
  // The close travels from the wrapper through the SwapLogger to inner, and its error comes back
  // unchanged.
  EXPECT_EQ("closed", closeLog(PrefixWith(SwapHolding(inner), "[p]")).Message());
  EXPECT_EQ(1, inner->closed);
}

// Logging that goes nowhere must not format: the object's String is never asked for.
TEST(Discarding, NothingIsFormatted) {
  const auto obj = std::make_shared<CountingStringer>();
  const auto emptyMany = std::make_shared<ToMany>();
  // Not empty despite its name: it has two members, and it discards because both of them do.
  emptyMany->Append({Discard(), SwapHolding(nullptr)});
  const std::shared_ptr<Interface> discarding[] = {
      PrefixWith(Discard(), "[p]"),
      PrefixWith(std::make_shared<SwapLogger>(), "[%s]", "p"),
      PrefixWith(SwapHolding(SwapHolding(Discard())), "[p]"),
      emptyMany,
  };
  for (const auto& lg : discarding) {
    // Printf stops before it builds an Any; print and println receive ready values and stop after
    // unwrapping. Both routes must leave the counter at 0.
    lg->Printf("v=%v", obj);
    print(lg.get(), std::vector<Any>{obj});
    println(lg.get(), std::vector<Any>{obj});
  }
  EXPECT_EQ(0, obj->calls);

  // The counterpart with a real destination: it shows that the counter does move, and that one
  // line renders the object exactly once.
  const auto rec = std::make_shared<Recorder>(/*format=*/true);
  PrefixWith(SwapHolding(rec), "[p]")->Printf("v=%v", obj);
  EXPECT_EQ(1, obj->calls);
  EXPECT_THAT(rec->Lines(), ElementsAre("[p] v=counted"));
}

TEST(SwapLogger, UnwrapAndSwap) {
  SwapLogger s;
  EXPECT_EQ(Discard(), s.Unwrap());
  EXPECT_TRUE(isLoggingToDiscard(&s));
  // An installed null is remembered as null, unlike the untouched slot above that gave Discard,
  // yet both discard.
  s.Swap(nullptr);
  EXPECT_EQ(nullptr, s.Unwrap());
  EXPECT_TRUE(isLoggingToDiscard(&s));

  const auto rec = std::make_shared<Recorder>();
  const auto inner = SwapHolding(rec);
  s.Swap(inner);
  // Unwrap removes a single level, so it gives inner and not rec, while the lines below go through
  // both levels.
  EXPECT_EQ(inner, s.Unwrap());
  s.Printf("x=%d", 1);
  const Any values[] = {1, "x"};
  s.PrintV(values);
  s.PrintlnV(values);
  // Recorder offers neither Print nor Println, so both arrive as PrintfV with one %v per value.
  EXPECT_THAT(rec->Calls(),
              ElementsAre(Call{"x=%d", {1}}, Call{"%v %v", {1, "x"}}, Call{"%v %v\n", {1, "x"}}));
}

TEST(SwapLogger, ConcurrentSwapsAndLines) {
  const auto a = std::make_shared<Recorder>();
  const auto b = std::make_shared<Recorder>();
  const auto s = std::make_shared<SwapLogger>();
  const auto lg = PrefixWith(s, "[p]");
  constexpr int kThreads = 4, kLines = 2000, kSwaps = 3000;
  std::thread swapper([&] {
    // Cycles through null, a and b, so writers meet an absent logger as well as both recorders.
    for (int i = 0; i < kSwaps; ++i) s->Swap(i % 3 == 0 ? nullptr : i % 3 == 1 ? a : b);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) lg->Printf("i=%d", i);
    });
  }
  for (auto& w : writers) w.join();
  swapper.join();
  for (const auto& call : a->Calls()) ASSERT_EQ("[p] i=%d", call.format);
  // Only an upper bound of 8000 can be checked, because lines logged while null is installed are
  // dropped.
  EXPECT_LE(a->Calls().size() + b->Calls().size(), size_t{kThreads * kLines});
}

TEST(Unwrap, LooksThroughSwapLoggersOnly) {
  const auto rec = std::make_shared<Recorder>();
  EXPECT_EQ(Discard(), unwrap(nullptr));
  EXPECT_EQ(Discard(), unwrap(std::make_shared<SwapLogger>()));
  EXPECT_EQ(Discard(), unwrap(SwapHolding(nullptr)));
  EXPECT_EQ(rec, unwrap(SwapHolding(SwapHolding(rec))));
  // A prefix wrapper ends the unwrapping even though it leads to another logger; looking through
  // it would lose the prefix.
  const auto prefixed = PrefixWith(rec, "[p]");
  EXPECT_EQ(prefixed, unwrap(SwapHolding(prefixed)));
}

TEST(CloseLog, ClosesWhatASwapLoggerHolds) {
  const auto c = std::make_shared<Closable>(errors::New("boom"));
  EXPECT_EQ("boom", closeLog(SwapHolding(SwapHolding(c))).Message());
  EXPECT_EQ(1, c->closed);
  // SwapLogger's own Close reaches the same object, so the count goes from 1 to 2.
  EXPECT_EQ("boom", SwapHolding(c)->Close().Message());
  EXPECT_EQ(2, c->closed);
  // The cast gives every element the same type, which the braced list needs for deduction.
  for (const auto& l : {std::shared_ptr<Interface>(), Discard(), Stderr(),
                        std::static_pointer_cast<Interface>(std::make_shared<Recorder>())}) {
    EXPECT_FALSE(closeLog(l));
  }
}

TEST(Print, FallsBackToPrintfWithOneVerbPerValue) {
  const auto rec = std::make_shared<Recorder>();
  const std::vector<Any> three = {1, "x", 2.5};
  print(rec.get(), three);
  // No values still means one call, with an empty format; println sends a lone newline.
  print(rec.get(), {});
  println(rec.get(), three);
  println(rec.get(), {});
  EXPECT_THAT(rec->Calls(), ElementsAre(Call{"%v %v %v", three}, Call{"", {}},
                                        Call{"%v %v %v\n", three}, Call{"\n", {}}));
}

TEST(ToMany, EmptyOrAbsentDiscards) {
  ToMany empty;
  EXPECT_TRUE(empty.isDiscard());
  EXPECT_TRUE(isLoggingToDiscard(&empty));
  EXPECT_FALSE(empty.Close());
  EXPECT_EQ(0u, empty.Len());

  const std::shared_ptr<ToMany> absent;
  EXPECT_EQ(0u, ToMany::Len(absent));
  EXPECT_THAT(ToMany::Loggers(absent), IsEmpty());
  // The null ToMany pointer converts to a null Interface pointer, which counts as discarding.
  EXPECT_TRUE(isLoggingToDiscard(absent.get()));
  EXPECT_FALSE(closeLog(absent));
}

TEST(ToMany, FansOutToMembersThatDoNotDiscard) {
  const auto a = std::make_shared<Recorder>();
  const auto b = std::make_shared<Recorder>();
  ToMany t;
  EXPECT_EQ(&t, &t.Append({}));
  EXPECT_EQ(&t, &t.Append({a, Discard(), nullptr}).Append({b}));
  // Discard and null stay in the list and count towards Len; they are skipped only when a line is
  // sent.
  EXPECT_EQ(4u, t.Len());
  EXPECT_FALSE(t.isDiscard());

  t.Printf("n=%d", 1);
  const Any values[] = {"v"};
  t.PrintV(values);
  t.PrintlnV(values);
  // One expectation serves both recorders, as each must see the same calls in the same order.
  const auto want = ElementsAre(Call{"n=%d", {1}}, Call{"%v", {"v"}}, Call{"%v\n", {"v"}});
  EXPECT_THAT(a->Calls(), want);
  EXPECT_THAT(b->Calls(), want);

  const auto detached = t.Reset();
  // Reset hands back all four members in the order of appending, including the two that discard.
  EXPECT_THAT(detached, ElementsAre(a, Discard(), nullptr, b));
  EXPECT_EQ(0u, t.Len());
  EXPECT_TRUE(t.isDiscard());
}

TEST(ToMany, CloseClosesEveryMemberAndReturnsTheFirstError) {
  const Error second = errors::New("second");
  const auto c1 = std::make_shared<Closable>();
  const auto c2 = std::make_shared<Closable>(second);
  const auto c3 = std::make_shared<Closable>(errors::New("third"));
  ToMany t;
  t.Append({c1, c2, c3});
  // c1 succeeds, so the first error met is c2's; c3 is closed all the same and its error is
  // dropped.
  EXPECT_EQ(second, t.Close());
  EXPECT_EQ(1, c1->closed);
  EXPECT_EQ(1, c2->closed);
  EXPECT_EQ(1, c3->closed);
  // Close leaves the member list as it was; only Reset empties it.
  EXPECT_EQ(3u, t.Len());
}

class Component : public BasicLogable {
 public:
  void Work() { Log()->Printf("working"); }
};

TEST(BasicLogable, LogSeesLaterSetLogger) {
  Component c;
  // Taken before any logger is set, to show that it is the live slot and not a snapshot as the
  // process-wide Log gives.
  const auto lg = c.Log();
  EXPECT_TRUE(isLoggingToDiscard(lg.get()));
  EXPECT_EQ("", CaptureStderr([&] { c.Work(); }));

  // Replaces the logger through the base class, as code that knows only SetLoggerer would.
  SetLoggerer* s = &c;
  s->SetLogger(Stderr());
  EXPECT_EQ("late\nworking\n", CaptureStderr([&] {
              lg->Printf("late");
              c.Work();
            }));
}

TEST(BasicLogable, AbsentHolderDiscardsAndIgnoresSetLogger) {
  BasicLogable absent(nullptr);
  EXPECT_EQ(Discard(), absent.Log());
  absent.SetLogger(Stderr());
  EXPECT_EQ(Discard(), absent.Log());

  BasicLogable present;
  // Moving takes the shared SwapLogger away and leaves present with a null pointer, the absent
  // state.
  BasicLogable moved = std::move(present);
  EXPECT_EQ(Discard(), present.Log());  // NOLINT(bugprone-use-after-move): a moved-from holder
  // moved also discards, but through its own SwapLogger, which is a different object from Discard.
  EXPECT_NE(Discard(), moved.Log());
}

}  // namespace
}  // namespace quelt::log
