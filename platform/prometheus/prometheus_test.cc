/*
 * Checks rendered pages against their full expected text, and the numbers behind them against
 * hand-worked totals. Writer and Histogram are tested directly, Counter and Histogram under eight
 * threads, and Registry through Expose. The process metrics depend on the machine, so they are
 * parsed back out of the page and tested against bounds. Panics are expected to arrive as
 * exceptions.
 */
#include "platform/prometheus/prometheus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace quelt::prometheus {
namespace {

// The samples of a page by their full text before the value ("name{labels}").
std::map<std::string, std::string> samplesOf(const std::string& page) {
  std::map<std::string, std::string> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space, because a label value may contain spaces while the number after it
    // does not.
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

TEST(Writer, FamiliesSamplesAndEscaping) {
  Writer w;
  w.Family("quelt_calls_total", "Calls by code.\nA \\ second line.", Type::kCounter);
  w.Sample({{"code", "OK"}}, 3);
  w.Sample({{"code", "a\"b\\c\nd"}, {"x", ""}}, 0.5);
  w.Family("quelt_queue_bytes", "Bytes queued.", Type::kGauge);
  w.Sample({}, 1e20);
  EXPECT_EQ(
      "# HELP quelt_calls_total Calls by code.\\nA \\\\ second line.\n"
      "# TYPE quelt_calls_total counter\n"
      "quelt_calls_total{code=\"OK\"} 3\n"
      "quelt_calls_total{code=\"a\\\"b\\\\c\\nd\",x=\"\"} 0.5\n"
      "# HELP quelt_queue_bytes Bytes queued.\n"
      "# TYPE quelt_queue_bytes gauge\n"
      "quelt_queue_bytes 1e+20\n",
      w.Text());
}

TEST(Writer, ValuesAndNames) {
  // 123456789012 is below the 1e15 limit for plain digits, so it must not turn into exponent form.
  const std::vector<std::pair<double, std::string>> values = {
      {0, "0"},
      {-7, "-7"},
      {123456789012, "123456789012"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, text] : values) EXPECT_EQ(text, FormatValue(v));
  EXPECT_TRUE(ValidMetricName("a:b_c9"));
  EXPECT_FALSE(ValidMetricName("9a"));
  EXPECT_FALSE(ValidMetricName("a-b"));
  EXPECT_FALSE(ValidMetricName(""));
  EXPECT_TRUE(ValidLabelName("le"));
  EXPECT_FALSE(ValidLabelName("a:b"));
  // Its characters are all allowed; the leading double underscore is what rules it out.
  EXPECT_FALSE(ValidLabelName("__name__"));
  Writer w;
  EXPECT_ANY_THROW(w.Family("bad-name", "", Type::kGauge));
  // The refused name above must leave the writer usable, so a good family can still be begun and
  // the bad label is what throws next.
  w.Family("ok", "", Type::kGauge);
  EXPECT_ANY_THROW(w.Sample({{"bad label", "v"}}, 1));
}

TEST(Histogram, BucketsAreCumulativeWithInfSumAndCount) {
  Histogram h({0.1, 1, 10});
  // 0.05 and 0.1 fall in the first bucket, as bounds are inclusive, 0.5 in the second, 3 in the
  // third, and 100 and 200 above the last bound. Added up, that gives 2, 3, 4 and 6.
  for (double v : {0.05, 0.1, 0.5, 3.0, 100.0, 200.0}) h.Observe(v);
  Writer w;
  w.Family("quelt_write_duration_seconds", "Write time.", Type::kHistogram);
  w.HistogramSample({}, h.Read());
  EXPECT_EQ(
      "# HELP quelt_write_duration_seconds Write time.\n"
      "# TYPE quelt_write_duration_seconds histogram\n"
      "quelt_write_duration_seconds_bucket{le=\"0.1\"} 2\n"
      "quelt_write_duration_seconds_bucket{le=\"1\"} 3\n"
      "quelt_write_duration_seconds_bucket{le=\"10\"} 4\n"
      "quelt_write_duration_seconds_bucket{le=\"+Inf\"} 6\n"
      "quelt_write_duration_seconds_sum 303.65\n"
      "quelt_write_duration_seconds_count 6\n",
      w.Text());
  // A repeated bound and an infinite one are both refused; the +Inf bucket is implied and must not
  // be passed in.
  EXPECT_ANY_THROW(Histogram({1, 1}));
  EXPECT_ANY_THROW(Histogram({1, std::numeric_limits<double>::infinity()}));
}

// Eight threads add 100000 each, 800000 in all, and observe at every 100th step, 8 * 1000 = 8000
// times. The sum is 8000 * 0.5 = 4000; halves are exact in binary, so the order of the additions
// does not matter.
TEST(Counter, ExactAcrossThreads) {
  Counter c;
  Histogram h(RequestSecondsBuckets());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        c.Inc();
        if (i % 100 == 0) h.Observe(0.5);
      }
    });
  }
  // The totals are exact only once the adding threads are done, so the joins must come before the
  // reads.
  for (auto& t : threads) t.join();
  EXPECT_EQ(800000u, c.Value());
  const Histogram::Snapshot s = h.Read();
  EXPECT_EQ(8000u, s.count);
  EXPECT_DOUBLE_EQ(4000, s.sum);
}

// The names are out of alphabetical order on purpose: b_total must come before a_seconds, as
// registered. Family c gives no samples, so not even its header may appear.
TEST(Registry, ExposesInOrderAndSkipsEmptyFamilies) {
  Registry r;
  Histogram h({1});
  // Above the single bound, so the observation shows up in the +Inf bucket alone.
  h.Observe(2);
  r.AddValue("b_total", "B.", Type::kCounter, [] { return 2; });
  r.Add("c", "C.", Type::kGauge, [] { return std::vector<std::pair<Labels, double>>{}; });
  r.AddHistogram("a_seconds", "A.", h);
  EXPECT_EQ(
      "# HELP b_total B.\n# TYPE b_total counter\nb_total 2\n"
      "# HELP a_seconds A.\n# TYPE a_seconds histogram\n"
      "a_seconds_bucket{le=\"1\"} 0\na_seconds_bucket{le=\"+Inf\"} 1\n"
      "a_seconds_sum 2\na_seconds_count 1\n",
      r.Expose());
  EXPECT_ANY_THROW(r.AddValue("b_total", "again", Type::kCounter, [] { return 0; }));
}

TEST(Registry, ProcessMetricsFromProc) {
  Registry r;
  AddProcessMetrics(r);
  // Filling the vector with ones writes to its pages, which makes them resident; 64 << 20 is
  // 67108864 bytes, the lower bound tested below.
  std::vector<char> hold(64 << 20, 1);  // resident
  const auto s = samplesOf(r.Expose());
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    ASSERT_TRUE(s.count(name)) << name;
  }
  EXPECT_GE(std::stod(s.at("process_resident_memory_bytes")), double(64 << 20));
  EXPECT_GE(std::stod(s.at("process_virtual_memory_bytes")),
            std::stod(s.at("process_resident_memory_bytes")));
  EXPECT_GE(std::stod(s.at("process_open_fds")), 3);  // standard input, output and error
  const double start = std::stod(s.at("process_start_time_seconds"));
  // std::time drops the fraction of a second and start may carry one, hence the second of slack.
  // The lower bound assumes that the test process began within the last hour.
  EXPECT_LE(start, double(std::time(nullptr)) + 1);
  EXPECT_GT(start, double(std::time(nullptr)) - 3600);
  EXPECT_GE(std::stod(s.at("process_cpu_seconds_total")), 0);
  // Reads the vector after the scrape, so it is still in use while the memory is measured.
  EXPECT_EQ(1, hold[hold.size() - 1]);
}

}  // namespace
}  // namespace quelt::prometheus
