/*
 * Checks which operation the submission functions choose, what they pass on and when they stop.
 * The fake endpoints share recorder, which logs calls and can fail a chosen one, and they differ
 * in the optional capabilities they inherit. listIterator serves as a source that yields nulls,
 * has a chosen Err and counts its use. The tests then compare operation names, list sizes and
 * points with what was submitted.
 */
#include "metrics/endpoint.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/fmt.h"

namespace quelt::metrics {
namespace {

// The number i becomes a field, so points made with different numbers compare unequal and a wrong
// order is noticed.
Point makePoint(int i) {
  auto [p, err] = RawPoint("m", Fields{{"i", Int(i)}}, {}, Time::Unix(1, 0));
  if (err) Panic(err.Message());
  return p;
}

std::vector<Point> makePoints(int n) {
  std::vector<Point> points;
  for (int i = 0; i < n; ++i) points.push_back(makePoint(i));
  return points;
}

// An iterator over a list that yields null entries too, with a chosen Err.
class listIterator final : public PointIterator {
 public:
  explicit listIterator(std::vector<Point> points, Error err = {})
      : points_(std::move(points)), err_(std::move(err)) {}
  // Counts calls, including the one that returns false: with 3 points, next_ ends at 4 after a
  // full drain. Value therefore reads the entry at next_ - 1.
  bool Next() override { return ++next_ <= points_.size(); }
  Point Value() override { return points_.at(next_ - 1); }
  Error Err() override { return err_; }
  Error Close() override {
    ++closes;
    return {};
  }
  // The number of Next calls so far, which shows how far a submission got before it stopped.
  size_t consumed() const { return next_; }
  int closes = 0;

 private:
  std::vector<Point> points_;
  Error err_;
  size_t next_ = 0;
};

// What an endpoint was asked to do, in order.
struct Call {
  std::string op;             // "Submit", "SubmitSlice" or "SubmitPoints"
  std::vector<Point> points;  // the point, the list, or what the iterator yielded
  // Kept for comparing addresses; the tests do not read through it.
  PointIterator* iterator = nullptr;
};

// Records every call; the call numbered failAt (0-based) returns failWith.
class recorder : public Interface {
 public:
  Error Submit(const Context&, const Point& p) override { return record({"Submit", {p}}); }

  std::vector<Call> calls;
  // The default matches no call, so a recorder succeeds unless a test sets failAt.
  size_t failAt = SIZE_MAX;
  Error failWith = errors::New("endpoint failed");

 protected:
  Error record(Call call) {
    calls.push_back(std::move(call));
    // The call is logged before the comparison, so a failing call appears in calls too. With
    // failAt = 1 the second call fails and later ones succeed.
    return calls.size() - 1 == failAt ? failWith : Error();
  }
};

// Inherits no bulk capability, which forces the submission functions into their point by point
// loops.
class submitOnly final : public recorder {};

class sliceOnly final : public recorder, public submitSlicer {
 public:
  Error SubmitSlice(const Context&, std::vector<Point> points) override {
    // The list is moved into kept and then copied for the log, so kept holds the very vector that
    // was handed over.
    kept.push_back(std::move(points));
    return record({"SubmitSlice", kept.back()});
  }
  std::vector<std::vector<Point>> kept;  // the endpoint keeps the lists it is given
};

// Drains the iterator it is given.
class iteratorOnly : public recorder, public submitPointer {
 public:
  Error SubmitPoints(const Context&, PointIterator& it) override {
    Call call{"SubmitPoints", {}, &it};
    while (it.Next()) call.points.push_back(it.Value());
    return record(std::move(call));
  }
};

class sliceAndIterator final : public iteratorOnly, public submitSlicer {
 public:
  Error SubmitSlice(const Context&, std::vector<Point> points) override {
    return record({"SubmitSlice", std::move(points)});
  }
};

std::vector<std::string> ops(const recorder& r) {
  std::vector<std::string> out;
  for (const auto& c : r.calls) out.push_back(c.op);
  return out;
}

std::vector<size_t> sizes(const recorder& r) {
  std::vector<size_t> out;
  for (const auto& c : r.calls) out.push_back(c.points.size());
  return out;
}

// Returns a placeholder when nothing was thrown, which fails the text comparison. Exceptions other
// than PanicError pass through to the test framework.
std::string panicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const PanicError& e) {
    return e.Message();
  }
  return "<no panic>";
}

TEST(SliceIterator, SkipsNullEntriesAndStaysExhausted) {
  const Point p = makePoint(1), q = makePoint(2);
  // The index goes from -1 to 1, then to 4, then to 6, the size of the list. A null at the start,
  // a run of two and a null at the end are all skipped.
  sliceIterator it({Point(), p, Point(), Point(), q, Point()});
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.Value(), p);
  // Value does not advance, so a second call returns the same point.
  EXPECT_EQ(it.Value(), p);
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.Value(), q);
  EXPECT_FALSE(it.Next());
  EXPECT_FALSE(it.Next());
  EXPECT_FALSE(it.Err());

  // A list of nulls behaves like an empty one from the first Next.
  auto empty = IteratorFromSlice({Point(), Point()});
  EXPECT_FALSE(empty->Next());
  auto none = IteratorFromSlice({});
  EXPECT_FALSE(none->Next());
  EXPECT_FALSE(none->Err());
}

TEST(SliceIterator, MisusePanics) {
  const Point p = makePoint(1), q = makePoint(2);
  {
    sliceIterator it({p, Point(), q});
    EXPECT_EQ(panicText([&] { (void)it.Value(); }), "Value called before call to Next");
    ASSERT_TRUE(it.Next());
    ASSERT_TRUE(it.Next());
    EXPECT_FALSE(it.Next());
    // Calling Next again must not push the index past the size, or the check for "after Next
    // returned false" would no longer match.
    EXPECT_FALSE(it.Next());
    EXPECT_EQ(panicText([&] { (void)it.Value(); }), "Value called after Next returned false");
  }
  {
    sliceIterator it({p, q});
    ASSERT_TRUE(it.Next());
    EXPECT_FALSE(it.Close());
    EXPECT_EQ(panicText([&] { (void)it.Value(); }), "Value requested from a closed iterator");
    // Closing does not stop Next from moving on.
    EXPECT_TRUE(it.Next());
    EXPECT_FALSE(it.Next());
    // The iterator is now exhausted as well as closed, and the message for closed takes
    // precedence.
    EXPECT_EQ(panicText([&] { (void)it.Value(); }), "Value requested from a closed iterator");
  }
}

TEST(SubmitPoints, BatchesOf512ToAListOnlyEndpoint) {
  // The sizes lie around the batch limit. 512 points give one list with no empty one after it, and
  // 1025 give 512, 512 and 1.
  const std::vector<std::pair<int, std::vector<size_t>>> cases = {
      {0, {}}, {1, {1}}, {511, {511}}, {512, {512}}, {513, {512, 1}}, {1025, {512, 512, 1}},
  };
  for (const auto& [n, want] : cases) {
    SCOPED_TRACE(Sprintf("%d points", n));
    auto ep = std::make_shared<sliceOnly>();
    const std::vector<Point> points = makePoints(n);
    auto it = IteratorFromSlice(points);
    EXPECT_FALSE(SubmitPoints(Context(), ep, *it));
    EXPECT_EQ(sizes(*ep), want);
    // Every batch is a list of its own, kept intact by the endpoint, and in order.
    std::vector<Point> seen;
    for (const auto& list : ep->kept) {
      // The capacity is that of the original batch, because the endpoint received it by move.
      EXPECT_LE(list.capacity(), kSubmitBatchSize);
      seen.insert(seen.end(), list.begin(), list.end());
    }
    // Joined together, the lists must equal the input, so no point is lost, repeated or moved
    // across a batch border.
    EXPECT_EQ(seen, points);
  }
}

TEST(SubmitPoints, SkipsNullsAndReturnsTheIteratorsErr) {
  const Error iterErr = errors::New("stream broke");
  std::vector<Point> points = makePoints(3);
  // The list becomes point, null, point, point, null, which is why nonNull picks the entries 0, 2
  // and 3.
  points.insert(points.begin() + 1, Point());
  points.push_back(Point());
  const std::vector<Point> nonNull = {points[0], points[2], points[3]};
  {
    auto ep = std::make_shared<sliceOnly>();
    listIterator it(points, iterErr);
    // The points gathered before the stream broke are still delivered, and the iterator's error is
    // returned after them.
    EXPECT_EQ(SubmitPoints(Context(), ep, it), iterErr);
    ASSERT_EQ(ep->calls.size(), 1u);
    EXPECT_EQ(ep->calls[0].points, nonNull);
  }
  {
    auto ep = std::make_shared<submitOnly>();
    listIterator it(points, iterErr);
    EXPECT_EQ(SubmitPoints(Context(), ep, it), iterErr);
    EXPECT_EQ(ops(*ep), (std::vector<std::string>{"Submit", "Submit", "Submit"}));
    EXPECT_EQ(ep->calls[2].points, std::vector<Point>{nonNull[2]});
  }
  {
    auto ep = std::make_shared<sliceOnly>();
    // With no points at all the endpoint is not called, yet the iterator's error must still come
    // back.
    listIterator it({}, iterErr);
    EXPECT_EQ(SubmitPoints(Context(), ep, it), iterErr);
    EXPECT_TRUE(ep->calls.empty());
  }
  {
    // Only nulls: no empty batch is handed over.
    auto ep = std::make_shared<sliceOnly>();
    listIterator it({Point(), Point()});
    EXPECT_FALSE(SubmitPoints(Context(), ep, it));
    EXPECT_TRUE(ep->calls.empty());
  }
}

TEST(SubmitPoints, PrefersTheIteratorOperationAndNeverCloses) {
  // The second endpoint also offers SubmitSlice. It is held through the iteratorOnly pointer, and
  // the dynamic_cast in SubmitPoints still sees both capabilities.
  for (std::shared_ptr<iteratorOnly> ep :
       {std::make_shared<iteratorOnly>(),
        std::shared_ptr<iteratorOnly>(std::make_shared<sliceAndIterator>())}) {
    // 600 points are more than one batch holds, so a single call with 600 shows that no batching
    // took place.
    listIterator it(makePoints(600));
    EXPECT_FALSE(SubmitPoints(Context(), ep, it));
    ASSERT_EQ(ops(*ep), std::vector<std::string>{"SubmitPoints"});
    EXPECT_EQ(ep->calls[0].iterator, &it);
    EXPECT_EQ(ep->calls[0].points.size(), 600u);
    EXPECT_EQ(it.closes, 0);
  }
}

TEST(SubmitPoints, FirstErrorStopsAndIsReturnedUnchanged) {
  {
    auto ep = std::make_shared<sliceOnly>();
    ep->failAt = 0;
    // The iterator has an error of its own. Getting failWith back shows that the endpoint's error
    // is returned without asking for Err.
    listIterator it(makePoints(1025), errors::New("not reached"));
    EXPECT_EQ(SubmitPoints(Context(), ep, it), ep->failWith);
    EXPECT_EQ(sizes(*ep), std::vector<size_t>{512});
    EXPECT_EQ(it.consumed(), 512u);  // the iterator is left where it is
  }
  {
    auto ep = std::make_shared<sliceOnly>();
    ep->failAt = 1;  // the last, partial batch
    // 600 points split into 512 and 88, so the failing call is the one made after the loop has
    // ended.
    listIterator it(makePoints(600), errors::New("not reached"));
    EXPECT_EQ(SubmitPoints(Context(), ep, it), ep->failWith);
    EXPECT_EQ(sizes(*ep), (std::vector<size_t>{512, 88}));
  }
  {
    auto ep = std::make_shared<submitOnly>();
    ep->failAt = 1;
    listIterator it(makePoints(5));
    EXPECT_EQ(SubmitPoints(Context(), ep, it), ep->failWith);
    EXPECT_EQ(ep->calls.size(), 2u);
    // The second Submit fails, so Next has been called twice and three points remain unread.
    EXPECT_EQ(it.consumed(), 2u);
  }
  {
    auto ep = std::make_shared<iteratorOnly>();
    ep->failAt = 0;
    listIterator it(makePoints(2));
    EXPECT_EQ(SubmitPoints(Context(), ep, it), ep->failWith);
  }
}

TEST(SubmitSlice, PicksTheBestOperation) {
  const Point p = makePoint(1);
  // Four entries of which one is null: the list endpoint should see four, the others three.
  const std::vector<Point> three = {makePoint(1), Point(), makePoint(2), makePoint(3)};
  const std::vector<Point> nonNull = {three[0], three[2], three[3]};
  struct Case {
    std::string label;
    // A factory and not an endpoint, so the recorder is built when its case runs.
    std::function<std::shared_ptr<recorder>()> make;
    std::vector<Point> points;
    std::vector<std::string> ops;
  };
  // The two empty lists expect no call at all. A single entry goes to Submit even when the
  // endpoint has bulk operations, and that holds for a null entry as well.
  const std::vector<Case> cases = {
      {"empty list to a list endpoint", [] { return std::make_shared<sliceOnly>(); }, {}, {}},
      {"empty list to Submit only", [] { return std::make_shared<submitOnly>(); }, {}, {}},
      {"one point to a list endpoint",
       [] { return std::make_shared<sliceOnly>(); },
       {p},
       {"Submit"}},
      {"one point to an iterator endpoint",
       [] { return std::make_shared<sliceAndIterator>(); },
       {p},
       {"Submit"}},
      {"one null point still goes to Submit",
       [] { return std::make_shared<sliceOnly>(); },
       {Point()},
       {"Submit"}},
      {"list preferred over iterator",
       [] { return std::make_shared<sliceAndIterator>(); },
       three,
       {"SubmitSlice"}},
      {"iterator when no list",
       [] { return std::make_shared<iteratorOnly>(); },
       three,
       {"SubmitPoints"}},
      {"Submit of each non-null entry",
       [] { return std::make_shared<submitOnly>(); },
       three,
       {"Submit", "Submit", "Submit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto ep = c.make();
    EXPECT_FALSE(SubmitSlice(Context(), ep, c.points));
    EXPECT_EQ(ops(*ep), c.ops);
    // The entry must arrive unchanged, including the null one.
    if (c.points.size() == 1) {
      EXPECT_EQ(ep->calls[0].points, c.points);
    }
  }

  auto lister = std::make_shared<sliceOnly>();
  EXPECT_FALSE(SubmitSlice(Context(), lister, three));
  EXPECT_EQ(lister->calls.at(0).points, three);  // the whole list, nulls included
  auto iterated = std::make_shared<iteratorOnly>();
  EXPECT_FALSE(SubmitSlice(Context(), iterated, three));
  // The same list arrives without its null here, because sliceIterator filters it on the way.
  EXPECT_EQ(iterated->calls.at(0).points, nonNull);
  auto single = std::make_shared<submitOnly>();
  EXPECT_FALSE(SubmitSlice(Context(), single, three));
  EXPECT_EQ(single->calls.at(2).points, std::vector<Point>{nonNull[2]});
}

TEST(SubmitSlice, FirstErrorStopsAndIsReturnedUnchanged) {
  const std::vector<Point> points = makePoints(4);
  {
    auto ep = std::make_shared<submitOnly>();
    ep->failAt = 1;
    EXPECT_EQ(SubmitSlice(Context(), ep, points), ep->failWith);
    // The two points after the failing one are not submitted.
    EXPECT_EQ(ep->calls.size(), 2u);
  }
  for (std::shared_ptr<recorder> ep :
       {std::shared_ptr<recorder>(std::make_shared<sliceOnly>()),
        std::shared_ptr<recorder>(std::make_shared<iteratorOnly>())}) {
    ep->failAt = 0;
    EXPECT_EQ(SubmitSlice(Context(), ep, points), ep->failWith);
    // The second call on the same recorder has number 1, so it no longer matches failAt and
    // succeeds. It goes through Submit because the list has one entry, which shows that the
    // numbering is shared between operations.
    EXPECT_EQ(SubmitSlice(Context(), ep, {points[0]}), Error());
  }
}

// The missing capabilities matter as much as the present ones: with submitPointer, a discarded
// iterator would not be drained by the batching loop.
TEST(Discard, OffersOnlySubmitAndSubmitSlice) {
  const auto& d = Discard();
  ASSERT_NE(d, nullptr);
  // Both calls must give the same endpoint and not two equal ones.
  EXPECT_EQ(d, Discard());
  EXPECT_NE(dynamic_cast<submitSlicer*>(d.get()), nullptr);
  EXPECT_EQ(dynamic_cast<submitPointer*>(d.get()), nullptr);
  EXPECT_EQ(dynamic_cast<closer*>(d.get()), nullptr);
  EXPECT_FALSE(d->Submit(Context(), makePoint(1)));
  EXPECT_FALSE(d->Submit(Context(), Point()));
  EXPECT_FALSE(SubmitSlice(Context(), d, makePoints(3)));
}

TEST(Discard, DrainsAnIteratorAndReturnsItsErr) {
  const Error iterErr = errors::New("stream broke");
  // A null endpoint must behave like the discard endpoint in both submission functions.
  for (const auto& ep : {Discard(), std::shared_ptr<Interface>()}) {
    // 1300 points make two full batches and a last one of 276, so the loop and the final partial
    // batch are both used.
    listIterator it(makePoints(1300), iterErr);
    EXPECT_EQ(SubmitPoints(Context(), ep, it), iterErr);
    EXPECT_EQ(it.consumed(), 1301u);  // every point, then the Next that returned false
    EXPECT_FALSE(SubmitSlice(Context(), ep, makePoints(2)));
  }
}

}  // namespace
}  // namespace quelt::metrics
