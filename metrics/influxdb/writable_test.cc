/*
 * Tests the wrapper CheckWritable puts in front of an endpoint: points before the first one that
 * cannot be written pass through, and the check's error comes back after them. The fake endpoints
 * differ in which submit operations they offer and note what reaches them in a recorder they hold
 * by reference. The fixture supplies a list with a null point and an infinite field in it, and the
 * first test sends it by list and by iterator through three kinds of endpoint. Later tests look at
 * which error wins, the iterator used directly, large unsigned values and the key length limit.
 */
#include "metrics/influxdb/writable.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "platform/base/context.h"

namespace quelt::influxdb {
namespace {

using metrics::Point;

Point point(std::string name, metrics::Fields fields, metrics::Tags tags = {}) {
  auto [p, err] = metrics::RawPoint(name, fields, tags, Time::Unix(1, 0));
  EXPECT_FALSE(err) << err;
  return p;
}

// Endpoints that record what reaches them; fail makes every call fail after recording.
struct recorder {
  std::vector<Point> got;
  std::vector<std::string> calls;
  Error fail;
  bool closed = false;
};

class submitOnly : public metrics::Interface {
 public:
  explicit submitOnly(recorder& r) : r_(r) {}
  Error Submit(const Context&, const Point& p) override {
    r_.calls.push_back("Submit");
    if (p) r_.got.push_back(p);
    return r_.fail;
  }

 protected:
  // Held by reference: a test declares its recorder before the wrapper, so that it outlives the
  // endpoint and can still be read at the end.
  recorder& r_;
};

class sliceAndClose final : public submitOnly,
                            public metrics::submitSlicer,
                            public metrics::closer {
 public:
  using submitOnly::submitOnly;
  Error SubmitSlice(const Context&, std::vector<Point> points) override {
    r_.calls.push_back("SubmitSlice");
    for (const Point& p : points) {
      // Null points are left out of got, so the tests can compare it with a plain list of real
      // points.
      if (p) r_.got.push_back(p);
    }
    return r_.fail;
  }
  Error Close() override {
    // Marked before fail is returned, so a test can see that Close arrived even when it reports an
    // error.
    r_.closed = true;
    return r_.fail;
  }
};

class pointsOnly final : public submitOnly, public metrics::submitPointer {
 public:
  using submitOnly::submitOnly;
  Error SubmitPoints(const Context&, metrics::PointIterator& it) override {
    r_.calls.push_back("SubmitPoints");
    while (it.Next()) {
      if (Point p = it.Value()) r_.got.push_back(p);
    }
    // The endpoint's own failure goes first. Otherwise Err tells why Next stopped, without which
    // an iterator cut short by a bad point would look like one that simply ran out.
    if (r_.fail) return r_.fail;
    return it.Err();
  }
};

const std::string kInfMessage =
    "error converting point format: +/-Inf is an unsupported value for field f";

class WritableCheck : public ::testing::Test {
 protected:
  const Point a = point("m", {{"v", 1.0}});
  const Point b = point("m", {{"v", 2.0}});
  // RawPoint accepts an infinite field, as point() expects no error here; it is the check that has
  // to refuse this one.
  const Point bad = point("m", {{"f", std::numeric_limits<double>::infinity()}});
  const Point c = point("m", {{"v", 3.0}});
  // The null entry must neither fail the check nor end the list, and c stands behind bad to show
  // that nothing after the first bad point gets through.
  const std::vector<Point> list = {a, Point(), b, bad, c};
};

TEST_F(WritableCheck, PassesThePointsBeforeTheFirstBadOneThenFails) {
  // Whichever operations the endpoint behind offers, and whichever way the points come.
  struct Case {
    std::string what;
    std::function<std::shared_ptr<metrics::Interface>(recorder&)> make;
    bool iterator;
  } cases[] = {
      {"list to SubmitSlice", [](recorder& r) { return std::make_shared<sliceAndClose>(r); },
       false},
      {"list to Submit", [](recorder& r) { return std::make_shared<submitOnly>(r); }, false},
      {"list to SubmitPoints", [](recorder& r) { return std::make_shared<pointsOnly>(r); }, false},
      {"iterator to SubmitPoints", [](recorder& r) { return std::make_shared<pointsOnly>(r); },
       true},
      {"iterator to SubmitSlice", [](recorder& r) { return std::make_shared<sliceAndClose>(r); },
       true},
      {"iterator to Submit", [](recorder& r) { return std::make_shared<submitOnly>(r); }, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A fresh recorder for each case, since got is compared whole.
    recorder r;
    auto check = CheckWritable(tc.make(r));
    Error err;
    if (tc.iterator) {
      auto it = metrics::IteratorFromSlice(list);
      err = metrics::SubmitPoints(Background(), check, *it);
    } else {
      err = metrics::SubmitSlice(Background(), check, list);
    }
    EXPECT_EQ(kInfMessage, err.Message());
    // From {a, null, b, bad, c} exactly a and b arrive: the null point is not counted as bad, and
    // c is held back although it is writable itself.
    EXPECT_EQ((std::vector<Point>{a, b}), r.got);
  }
}

TEST_F(WritableCheck, SubmitAndErrorsOfTheEndpointBehind) {
  recorder r;
  auto check = CheckWritable(std::make_shared<sliceAndClose>(r));
  EXPECT_FALSE(check->Submit(Background(), a));
  EXPECT_EQ(kInfMessage, check->Submit(Background(), bad).Message());
  EXPECT_FALSE(check->Submit(Background(), Point()));
  EXPECT_EQ((std::vector<Point>{a}), r.got);

  // A bad point at the start passes nothing on.
  r.calls.clear();
  // With bad first there is nothing to pass on, so the endpoint must not be called at all, not
  // even with an empty list.
  EXPECT_EQ(kInfMessage, metrics::SubmitSlice(Background(), check, {bad, a, b}).Message());
  EXPECT_TRUE(r.calls.empty());

  // An error of the endpoint comes before the check's.
  r.fail = errors::New("buffer full");
  // Both errors are possible here: the list holds bad, and the endpoint fails on what comes before
  // it. The endpoint's message has to win, by list and by iterator alike.
  EXPECT_EQ("buffer full", metrics::SubmitSlice(Background(), check, list).Message());
  auto it = metrics::IteratorFromSlice(list);
  EXPECT_EQ("buffer full", metrics::SubmitPoints(Background(), check, *it).Message());

  // Closing is found by a cast to metrics::closer, so the wrapper has to offer that interface
  // itself and forward the call with its error.
  auto* closer = dynamic_cast<metrics::closer*>(check.get());
  ASSERT_NE(nullptr, closer);
  EXPECT_EQ("buffer full", closer->Close().Message());
  EXPECT_TRUE(r.closed);
}

TEST_F(WritableCheck, TheIteratorStopsAtTheBadPoint) {
  recorder r;
  writableCheck check(std::make_shared<submitOnly>(r), false, {});
  auto inner = metrics::IteratorFromSlice({a, bad, c});
  writableIterator it(check, *inner);
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(a, it.Value());
  EXPECT_FALSE(it.Next());
  EXPECT_EQ(kInfMessage, it.Err().Message());
  // The stop is final: c is still unread in inner, yet another Next must not step over the bad
  // point to reach it. Value has no point to give from then on and panics.
  EXPECT_FALSE(it.Next());
  EXPECT_THROW(it.Value(), PanicError);
  EXPECT_FALSE(it.Close());
}

TEST_F(WritableCheck, TheUnsignedFormFollowsTheOptions) {
  // 2^63 is 9223372036854775808, one more than the largest signed 64-bit integer, so it is the
  // smallest value that does not fit without the unsigned form.
  const Point big = point("m", {{"u", uint64_t{1} << 63}});
  recorder r;
  EXPECT_EQ(
      "error converting point format: unsigned value 9223372036854775808 of field u exceeds the "
      "largest integer 9223372036854775807",
      CheckWritable(std::make_shared<submitOnly>(r))->Submit(Background(), big).Message());
  EXPECT_FALSE(CheckWritable(std::make_shared<submitOnly>(r), {UnsignedSuffix(true)})
                   ->Submit(Background(), big));
  // Both wrappers write to the same recorder, so a single big shows that the first one passed
  // nothing on.
  EXPECT_EQ((std::vector<Point>{big}), r.got);
}

TEST_F(WritableCheck, AddedTagsCountTowardsTheKeyLength) {
  // 100 own and 50 added tags of 2 + 204 + 250 = 456 bytes each; the field key "f" adds 1 + 4.
  auto tags = [](char prefix, int n, std::string value) {
    metrics::Tags t;
    for (int i = 0; i < n; ++i)
      t.Set(prefix + std::to_string(100 + i) + std::string(200, 'x'), value);
    return t;
  };
  metrics::Tags own = tags('k', 100, std::string(250, 'v'));
  metrics::Tags added = tags('g', 50, std::string(250, 'v'));
  const Point p = point("m", {{"f", 1.0}}, own);
  recorder r;
  auto plain = CheckWritable(std::make_shared<submitOnly>(r));
  auto withAdded = CheckWritable(std::make_shared<submitOnly>(r), {}, added);
  // 1 byte for "m", 100 * 456 = 45600 for the own tags and 5 for the field key make 45606. The 50
  // added tags bring 50 * 456 = 22800 more, which gives the 68406 refused below.
  EXPECT_FALSE(plain->Submit(Background(), p));  // 45606 bytes
  EXPECT_EQ("error converting point format: max key length exceeded: 68406 > 65535",
            withAdded->Submit(Background(), p).Message());

  // The point's own tags win: its empty values take ten added tags out of the key, and its own
  // keys count once, with its own values, even when the added tags have them too.
  for (const auto& [k, v] : own) added.Set(k, "other");
  metrics::Tags mixed = own;
  // These keys match the first ten added tags. Of the 150 tags, 140 are left in the key: 1 + 140 *
  // 456 + 5 = 63846, under the limit of 65535.
  for (int i = 0; i < 10; ++i) mixed.Set("g" + std::to_string(100 + i) + std::string(200, 'x'), "");
  withAdded = CheckWritable(std::make_shared<submitOnly>(r), {}, added);
  EXPECT_FALSE(withAdded->Submit(Background(), point("m", {{"f", 1.0}}, mixed)));  // 63846 bytes
  // Four more own tags of 2 + 2 + 510 bytes (255 escaped commas) pass the limit.
  for (int i = 1; i <= 4; ++i) mixed.Set("h" + std::to_string(i), std::string(255, ','));
  const Point over = point("m", {{"f", 1.0}}, mixed);
  // Without the added tags the same point has 45606 + 2056 = 47662 bytes and passes, so the
  // refusal below comes from the added tags alone.
  EXPECT_FALSE(plain->Submit(Background(), over));
  EXPECT_EQ("error converting point format: max key length exceeded: 65902 > 65535",
            withAdded->Submit(Background(), over).Message());
}

}  // namespace
}  // namespace quelt::influxdb
