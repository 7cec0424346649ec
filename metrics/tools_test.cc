/*
 * Puts a recorder at the end of chains built from the tag combinator, SwapMetrics and ToMany, and
 * checks what arrives there. Points enter through Submit, SubmitSlice or SubmitPoints; the
 * recorder then shows their tags, order and count, and the address of each list's storage, which
 * tells a list passed on from a copy. A countingIterator shows whether a stream was drained. The
 * last test runs submissions, swaps and appends at once and counts the points afterwards.
 */
#include "metrics/tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace quelt::metrics {
namespace {

// The field and the time are fixed, so two points differ at most in name and tags. An error from
// RawPoint is reported without ending the test.
Point point(std::string name, Tags tags = {}) {
  auto [p, err] = RawPoint(name, Fields{{"v", Any(1.5)}}, tags, Time::Unix(1700000000, 0));
  EXPECT_FALSE(err) << err;
  return p;
}

// Records every non-null point it receives and every list as it was handed over; each call
// returns err. Offers SubmitSlice and Close.
class recorder final : public Interface, public submitSlicer, public closer {
 public:
  explicit recorder(Error err = {}) : err_(std::move(err)) {}

  Error Submit(const Context&, const Point& p) override {
    std::lock_guard lock(mu_);
    if (p) points_.push_back(p);
    return err_;
  }
  // Nulls are left out of points_ but stay in the kept list. Moving the list keeps its storage, so
  // its address can be compared with the sender's.
  Error SubmitSlice(const Context&, std::vector<Point> ps) override {
    std::lock_guard lock(mu_);
    for (const Point& p : ps) {
      if (p) points_.push_back(p);
    }
    slices_.push_back(std::move(ps));  // kept, so that no later list can reuse its storage
    return err_;
  }
  Error Close() override {
    ++closes;
    return err_;
  }

  std::vector<Point> points() const {
    std::lock_guard lock(mu_);
    return points_;
  }
  // The addresses stay valid while the recorder lives: when slices_ grows, its inner lists are
  // moved, which keeps their storage.
  std::vector<const Point*> sliceData() const {
    std::lock_guard lock(mu_);
    std::vector<const Point*> out;
    for (const auto& s : slices_) out.push_back(s.data());
    return out;
  }

  std::atomic<int> closes{0};

 private:
  const Error err_;
  mutable std::mutex mu_;
  std::vector<Point> points_;
  std::vector<std::vector<Point>> slices_;
};

// Yields its points and then reports err; counts how far it was consumed.
class countingIterator final : public PointIterator {
 public:
  countingIterator(std::vector<Point> points, Error err)
      : points_(std::move(points)), err_(std::move(err)) {}

  // With three points it is the fourth call that sets exhausted: reading the last point is not
  // enough, the caller must ask once more.
  bool Next() override {
    if (next_ == points_.size()) {
      exhausted = true;
      return false;
    }
    ++next_;
    return true;
  }
  // Needs an earlier Next that returned true: before that, next_ - 1 wraps round and at throws
  // std::out_of_range.
  Point Value() override { return points_.at(next_ - 1); }
  Error Err() override { return err_; }
  Error Close() override { return {}; }

  bool exhausted = false;

 private:
  std::vector<Point> points_;
  size_t next_ = 0;
  Error err_;
};

std::string tagsOf(const Point& p) { return p.TagsView().String(); }

TEST(TagWith, DiscardOrTheEndpointItselfBeforeAnyValidation) {
  // Shows the order of the checks: a null or Discard() endpoint is answered before the tags are
  // validated, so this bad key raises no panic.
  const Tags invalid{{"bad key", "x"}};
  auto e = std::make_shared<recorder>();
  EXPECT_EQ(Discard(), TagWith(nullptr, invalid));
  EXPECT_EQ(Discard(), TagWith(Discard(), invalid));
  EXPECT_EQ(Discard(), TagWith(Discard(), Tags{{"a", "1"}}));
  EXPECT_EQ(std::shared_ptr<Interface>(e), TagWith(e, Tags{}));
}

TEST(TagWith, InvalidTagsPanic) {
  try {
    (void)TagWith(std::make_shared<recorder>(), Tags{{"ok", "1"}, {"bad key", "x"}});
    FAIL() << "no panic";
  } catch (const PanicError& e) {
    EXPECT_EQ("Invalid tags: invalid key (bad key): invalid character (32)", e.Message());
  }
}

TEST(TagWith, WrappersMergeInsteadOfStacking) {
  auto e = std::make_shared<recorder>();
  auto first = TagWith(e, Tags{{"a", "1"}, {"b", "2"}});
  // Between wrappers the later call wins: {a=1, b=2} overwritten by {b=3, c=4} gives {a=1, b=3,
  // c=4}.
  auto second = TagWith(first, Tags{{"b", "3"}, {"c", "4"}});

  const auto* t = dynamic_cast<const tagWith*>(second.get());
  ASSERT_NE(nullptr, t);
  // The new wrapper holds e and not first, so a point passes through one merge instead of two.
  EXPECT_EQ(std::shared_ptr<Interface>(e), t->m());
  EXPECT_EQ((Tags{{"a", "1"}, {"b", "3"}, {"c", "4"}}).String(), t->tags().String());
  EXPECT_EQ((Tags{{"a", "1"}, {"b", "2"}}).String(),
            dynamic_cast<const tagWith&>(*first).tags().String());

  ASSERT_FALSE(second->Submit({}, point("cpu")));
  ASSERT_EQ(1u, e->points().size());
  EXPECT_EQ((Tags{{"a", "1"}, {"b", "3"}, {"c", "4"}}).String(), tagsOf(e->points()[0]));
}

TEST(TagWith, ThePointsOwnTagWinsAndTheSubmittedPointIsUnchanged) {
  auto e = std::make_shared<recorder>();
  auto tagged = TagWith(e, Tags{{"a", "1"}, {"z", "5"}});
  const Point p = point("cpu", Tags{{"a", "9"}});

  ASSERT_FALSE(tagged->Submit({}, p));
  ASSERT_EQ(1u, e->points().size());
  const Point got = e->points()[0];
  EXPECT_EQ((Tags{{"a", "9"}, {"z", "5"}}).String(), tagsOf(got));
  EXPECT_EQ((Tags{{"a", "9"}}).String(), tagsOf(p));
  EXPECT_EQ("cpu", got.Name());
  EXPECT_EQ(p.Timestamp(), got.Timestamp());
  EXPECT_EQ(p.SharedFields(), got.SharedFields()) << "fields are shared, not copied";

  // A null point stays null in the merge, and the recorder ignores nulls as well, so the count
  // stays 1.
  EXPECT_FALSE(tagged->Submit({}, Point()));
  EXPECT_EQ(1u, e->points().size());
}

TEST(TagWith, SubmitSliceMergesEveryPointInOrderAndDropsNulls) {
  auto e = std::make_shared<recorder>();
  auto tagged = TagWith(e, Tags{{"g", "1"}});
  ASSERT_FALSE(dynamic_cast<submitSlicer&>(*tagged).SubmitSlice(
      {}, {point("p"), Point(), point("q", Tags{{"h", "2"}})}));

  ASSERT_EQ(1u, e->sliceData().size());
  const auto got = e->points();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("p", got[0].Name());
  EXPECT_EQ((Tags{{"g", "1"}}).String(), tagsOf(got[0]));
  EXPECT_EQ("q", got[1].Name());
  EXPECT_EQ((Tags{{"g", "1"}, {"h", "2"}}).String(), tagsOf(got[1]));
}

TEST(TagWith, AroundAnEmptySwapMetricsDropsUntilSwapped) {
  auto swap = std::make_shared<SwapMetrics>();
  // An empty SwapMetrics is not Discard() itself, so TagWith builds a real wrapper around it. That
  // lets the later Swap take effect without building tagged again.
  auto tagged = TagWith(swap, Tags{{"g", "1"}});
  EXPECT_TRUE(isSubmittingToDiscard(tagged.get())) << "so no tags are merged";
  EXPECT_FALSE(tagged->Submit({}, point("early")));
  EXPECT_FALSE(SubmitSlice({}, tagged, {point("early1"), point("early2")}));

  auto e = std::make_shared<recorder>();
  swap->Swap(e);
  EXPECT_FALSE(isSubmittingToDiscard(tagged.get()));
  ASSERT_FALSE(tagged->Submit({}, point("late")));
  ASSERT_FALSE(SubmitSlice({}, tagged, {point("late1"), point("late2")}));
  const auto got = e->points();
  ASSERT_EQ(3u, got.size());
  for (const Point& p : got) {
    EXPECT_EQ((Tags{{"g", "1"}}).String(), tagsOf(p)) << p.Name();
  }
}

TEST(SubmitPoints, ConsumesTheIteratorEvenWhenTheTargetDiscards) {
  const Error iterErr = errors::New("stream broken");
  auto swap = std::make_shared<SwapMetrics>();
  const std::vector<std::shared_ptr<Interface>> discarding = {swap,
                                                              TagWith(swap, Tags{{"g", "1"}})};
  // The iterator's own error must come back although no point is delivered, so a caller still
  // learns that the stream broke.
  for (const auto& m : discarding) {
    countingIterator it({point("a"), point("b"), point("c")}, iterErr);
    EXPECT_EQ(iterErr, dynamic_cast<submitPointer&>(*m).SubmitPoints({}, it));
    EXPECT_TRUE(it.exhausted);
  }
}

TEST(SubmitPoints, ThroughATagCombinatorPointsArriveTagged) {
  auto e = std::make_shared<recorder>();
  auto swap = std::make_shared<SwapMetrics>();
  swap->Swap(e);
  auto tagged = TagWith(swap, Tags{{"g", "1"}});
  // The null point must not end the stream, since Next is true for it too. The wrapper's g=1 goes
  // to a, while b keeps g=own.
  countingIterator it({point("a"), Point(), point("b", Tags{{"g", "own"}})}, {});
  ASSERT_FALSE(SubmitPoints({}, tagged, it));

  const auto got = e->points();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ((Tags{{"g", "1"}}).String(), tagsOf(got[0]));
  EXPECT_EQ((Tags{{"g", "own"}}).String(), tagsOf(got[1]));
}

TEST(SwapMetrics, UnwrapSwapAndNull) {
  auto swap = std::make_shared<SwapMetrics>();
  // Nothing stored yet gives Discard(), whereas a stored null comes back as null further down.
  // Submissions are dropped in both cases.
  EXPECT_EQ(Discard(), swap->Unwrap());
  EXPECT_EQ(Discard(), SwapMetrics::Unwrap(nullptr));
  EXPECT_FALSE(swap->Close());

  auto e = std::make_shared<recorder>();
  swap->Swap(e);
  EXPECT_EQ(std::shared_ptr<Interface>(e), swap->Unwrap());
  ASSERT_FALSE(swap->Submit({}, point("a")));
  EXPECT_EQ(1u, e->points().size());
  EXPECT_FALSE(swap->Close());
  EXPECT_EQ(1, e->closes);
  EXPECT_EQ(std::shared_ptr<Interface>(e), swap->Unwrap()) << "Close keeps the endpoint";

  swap->Swap(nullptr);
  EXPECT_EQ(nullptr, swap->Unwrap());
  EXPECT_FALSE(swap->Submit({}, point("b")));
  EXPECT_FALSE(swap->SubmitSlice({}, {point("c"), point("d")}));
  EXPECT_EQ(1u, e->points().size());
  EXPECT_TRUE(isSubmittingToDiscard(swap.get()));
}

TEST(SwapMetrics, PassesListsOnAndCloseReachesTheTargetThroughNesting) {
  const Error err = errors::New("endpoint failed");
  auto e = std::make_shared<recorder>(err);
  auto inner = std::make_shared<SwapMetrics>();
  inner->Swap(e);
  auto outer = std::make_shared<SwapMetrics>();
  outer->Swap(inner);

  std::vector<Point> list = {point("a"), point("b")};
  // Taken before the move: moving a vector hands over its storage, so the same address at the far
  // end proves that neither SwapMetrics copied the list.
  const Point* data = list.data();
  EXPECT_EQ(err, outer->SubmitSlice({}, std::move(list)));
  EXPECT_EQ(std::vector<const Point*>{data}, e->sliceData()) << "the list itself, not a copy";
  EXPECT_EQ(err, outer->Close());
}

TEST(Unwrap, LooksThroughSwapMetricsOnly) {
  auto e = std::make_shared<recorder>();
  auto holdsE = std::make_shared<SwapMetrics>();
  holdsE->Swap(e);
  auto holdsNull = std::make_shared<SwapMetrics>();
  holdsNull->Swap(nullptr);
  auto nested = std::make_shared<SwapMetrics>();
  nested->Swap(holdsE);
  auto nestedNull = std::make_shared<SwapMetrics>();
  nestedNull->Swap(holdsNull);
  // Although this wraps a SwapMetrics, unwrap must give the combinator back: looking further would
  // lose the tags.
  auto tagged = TagWith(holdsE, Tags{{"g", "1"}});
  auto fan = std::make_shared<ToMany>();

  const std::pair<std::shared_ptr<Interface>, std::shared_ptr<Interface>> cases[] = {
      {nullptr, Discard()},
      {Discard(), Discard()},
      {std::make_shared<SwapMetrics>(), Discard()},
      {holdsE, e},
      {holdsNull, Discard()},
      {nested, e},
      {nestedNull, Discard()},
      {tagged, tagged},
      {fan, fan},
      {e, e},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].second, unwrap(cases[i].first));
  }
}

TEST(IsSubmittingToDiscard, FollowsTheChainToItsEnds) {
  auto e = std::make_shared<recorder>();
  auto empty = std::make_shared<SwapMetrics>();
  auto holdsE = std::make_shared<SwapMetrics>();
  holdsE->Swap(e);
  auto emptyFan = std::make_shared<ToMany>();
  auto discardingFan = std::make_shared<ToMany>();
  // Four members that discard in different ways: directly, as null, through an empty SwapMetrics
  // and through a tag combinator. In liveFan one live member is enough to turn the answer.
  discardingFan->Append({Discard(), nullptr, empty, TagWith(empty, Tags{{"g", "1"}})});
  auto liveFan = std::make_shared<ToMany>();
  liveFan->Append({Discard(), holdsE});
  auto holdsEmptyFan = std::make_shared<SwapMetrics>();
  holdsEmptyFan->Swap(emptyFan);

  const std::pair<std::shared_ptr<Interface>, bool> cases[] = {
      {nullptr, true},
      {Discard(), true},
      {empty, true},
      {emptyFan, true},
      {discardingFan, true},
      {holdsEmptyFan, true},
      {TagWith(holdsEmptyFan, Tags{{"g", "1"}}), true},
      {e, false},
      {holdsE, false},
      {liveFan, false},
      {TagWith(liveFan, Tags{{"g", "1"}}), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].second, isSubmittingToDiscard(cases[i].first.get()));
  }

  // holdsEmptyFan was already asked while the fan was empty, and that answer must not have been
  // kept.
  emptyFan->Append({e});
  EXPECT_FALSE(isSubmittingToDiscard(holdsEmptyFan.get())) << "seen through at call time";
}

TEST(ToMany, EveryMemberIsTriedAndTheFirstErrorReturned) {
  const Error errA = errors::New("A failed");
  const Error errC = errors::New("C failed");
  auto a = std::make_shared<recorder>(errA);
  auto b = std::make_shared<recorder>();
  auto c = std::make_shared<recorder>(errC);
  auto fan = std::make_shared<ToMany>();
  fan->Append({a, b});

  const Point p = point("cpu");
  // a fails first, yet b must still get the point. Once c is added two members fail, and errA
  // stays the result because a comes earlier in the list.
  EXPECT_EQ(errA, fan->Submit({}, p));
  EXPECT_EQ(std::vector<Point>{p}, b->points());
  EXPECT_EQ(std::vector<Point>{p}, a->points());

  fan->Append({c});
  EXPECT_EQ(errA, fan->Submit({}, p));
  EXPECT_EQ(1u, c->points().size());
  EXPECT_EQ(errA, fan->Close());
  EXPECT_EQ(1, a->closes);
  EXPECT_EQ(1, b->closes);
  EXPECT_EQ(1, c->closes);
  EXPECT_EQ(3u, fan->Len()) << "closing does not empty it";
}

TEST(ToMany, SubmitSliceCopiesForAllButTheLastMember) {
  auto a = std::make_shared<recorder>();
  auto b = std::make_shared<recorder>();
  auto c = std::make_shared<recorder>();
  auto fan = std::make_shared<ToMany>();
  fan->Append({a, b, c});

  std::vector<Point> list = {point("p"), point("q")};
  const Point* data = list.data();
  ASSERT_FALSE(fan->SubmitSlice({}, std::move(list)));
  ASSERT_EQ(1u, a->sliceData().size());
  ASSERT_EQ(1u, b->sliceData().size());
  // The recorders hold on to their lists, so the three addresses exist at the same time and
  // different ones mean separate storage.
  EXPECT_NE(data, a->sliceData()[0]);
  EXPECT_NE(data, b->sliceData()[0]);
  EXPECT_NE(a->sliceData()[0], b->sliceData()[0]);
  // The last member receives the caller's own storage, so three members cost two copies.
  EXPECT_EQ(std::vector<const Point*>{data}, c->sliceData());
  EXPECT_EQ(a->points(), c->points());
  EXPECT_EQ(b->points(), c->points());

  // The last member of the list only discards: skipped, and the others still get copies.
  auto a2 = std::make_shared<recorder>();
  auto b2 = std::make_shared<recorder>();
  auto fan2 = std::make_shared<ToMany>();
  fan2->Append({a2, b2, std::make_shared<SwapMetrics>()});
  list = {point("p"), point("q")};
  data = list.data();
  ASSERT_FALSE(fan2->SubmitSlice({}, std::move(list)));
  ASSERT_EQ(1u, a2->sliceData().size());
  ASSERT_EQ(1u, b2->sliceData().size());
  // Who is last goes by position in the list, not by who is live: b2 is the last to receive
  // anything and still gets a copy.
  EXPECT_NE(data, a2->sliceData()[0]);
  EXPECT_NE(data, b2->sliceData()[0]);
  EXPECT_EQ(2u, b2->points().size());
}

TEST(ToMany, MembersLenResetAndTheAbsentToMany) {
  auto a = std::make_shared<recorder>();
  auto b = std::make_shared<recorder>();
  auto fan = std::make_shared<ToMany>();
  fan->Append({});
  EXPECT_EQ(0u, fan->Len());
  fan->Append({a});
  // a joins a second time: the list is not deduplicated, so Len is 3 and the order a, b, a is
  // kept.
  fan->Append({b, a});
  const std::vector<std::shared_ptr<Interface>> want = {a, b, a};
  EXPECT_EQ(3u, fan->Len());
  EXPECT_EQ(want, fan->Metrics());
  EXPECT_EQ(want, fan->Reset());
  EXPECT_EQ(0u, fan->Len());
  EXPECT_TRUE(fan->Metrics().empty());

  const std::shared_ptr<ToMany> absent;
  EXPECT_EQ(0u, ToMany::Len(absent));
  EXPECT_TRUE(ToMany::Metrics(absent).empty());
  EXPECT_TRUE(ToMany::Reset(absent).empty());
  EXPECT_TRUE(isSubmittingToDiscard(absent.get()));
}

// Submitters go through TagWith(SwapMetrics) to one of two ToMany fan-outs that both hold the
// sink, while the target is swapped and discarding members are appended: every point reaches the
// sink exactly once, tagged.
TEST(Combinators, ConcurrentSubmitSwapAndAppend) {
  // 8 threads with 1000 points each make 8000, and each point has its own pair of tags t and i, by
  // which losses and repeats are found at the end.
  constexpr int kSubmitters = 8;
  constexpr int kPerSubmitter = 1000;
  constexpr int kSlice = 10;

  auto sink = std::make_shared<recorder>();
  auto fan1 = std::make_shared<ToMany>();
  fan1->Append({sink});
  auto fan2 = std::make_shared<ToMany>();
  fan2->Append({sink});
  auto swap = std::make_shared<SwapMetrics>();
  swap->Swap(fan1);
  auto tagged = TagWith(swap, Tags{{"g", "1"}});

  std::atomic<int> running{kSubmitters};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSubmitters; ++t) {
    // t is captured by value because the loop changes it; the other locals are captured by
    // reference and stay alive until the joins below.
    threads.emplace_back([&, t] {
      std::vector<Point> list;
      for (int i = 0; i < kPerSubmitter; ++i) {
        Point p = point("p", Tags{{"t", std::to_string(t)}, {"i", std::to_string(i)}});
        if (t % 2 == 0) {
          EXPECT_FALSE(tagged->Submit({}, p));
          continue;
        }
        list.push_back(std::move(p));
        if (list.size() == kSlice) {
          // exchange leaves list empty for the next ten points; a plain move would not promise
          // that.
          EXPECT_FALSE(SubmitSlice({}, tagged, std::exchange(list, {})));
        }
      }
      // Submits an empty list, which must succeed too: 1000 is a multiple of 10, so odd threads
      // have nothing left, and even threads put nothing in list.
      EXPECT_FALSE(SubmitSlice({}, tagged, std::move(list)));
      --running;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; running > 0; ++i) {
      // Both fan-outs hold the sink, so a submission reaches it whichever target it read.
      swap->Swap(i % 2 == 0 ? fan2 : fan1);
      if (i % 64 == 0) std::this_thread::yield();
      // Each Swap keeps a record until the SwapMetrics is destroyed, so the loop is capped even if
      // submitters are still running.
      if (i > 100000) break;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200 && running > 0; ++i) {
      std::shared_ptr<Interface> member = Discard();
      // Even i goes to fan1 and odd i to fan2, while i % 4 picks the kind: 0 and 1 add Discard(),
      // 2 and 3 an empty SwapMetrics. Both fan-outs thus get both kinds.
      if (i % 4 >= 2) member = std::make_shared<SwapMetrics>();
      (i % 2 == 0 ? fan1 : fan2)->Append({member});
      EXPECT_FALSE(isSubmittingToDiscard(tagged.get()));
      EXPECT_LE(1u, fan1->Len());
    }
  });
  for (auto& th : threads) th.join();

  const auto got = sink->points();
  // The count and the set belong together: 8000 arrivals with 8000 different pairs mean no loss
  // and no repeat. The count alone would miss one lost point made up for by one repeated.
  ASSERT_EQ(size_t{kSubmitters * kPerSubmitter}, got.size());
  std::set<std::pair<std::string, std::string>> seen;
  for (const Point& p : got) {
    ASSERT_NE(nullptr, p.TagsView().Find("g"));
    EXPECT_EQ("1", *p.TagsView().Find("g"));
    seen.emplace(*p.TagsView().Find("t"), *p.TagsView().Find("i"));
  }
  EXPECT_EQ(got.size(), seen.size()) << "no point arrives twice";
}

}  // namespace
}  // namespace quelt::metrics
