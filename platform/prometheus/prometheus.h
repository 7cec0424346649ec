#pragma once

// Metrics in the Prometheus text exposition format (version 0.0.4): counters cheap enough for a
// per-point hot path, histograms with fixed buckets, a registry whose families are read at
// scrape time, and the standard process metrics from /proc/self.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::prometheus {

// The media type of the text format.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// A count that only grows, added to from any number of threads without a shared cache line:
// each thread adds to one of a few padded cells (relaxed atomics), and Value sums them. Value
// is exact once the adding threads are done, and never behind by more than the adds running.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Add(uint64_t n) { cells_[cellIndex()].v.fetch_add(n, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  uint64_t Value() const;

 private:
  static constexpr size_t kCells = 16;
  struct alignas(64) cell {
    std::atomic<uint64_t> v{0};
  };
  // The cell of the calling thread, fixed for its life.
  static size_t cellIndex();

  std::array<cell, kCells> cells_;
};

// Observations counted into buckets with fixed upper bounds (sorted, finite; the +Inf bucket is
// implied), with their sum. Observe is lock-free and safe from any thread; a snapshot read while
// observations run may be off by the observations in flight.
class Histogram {
 public:
  // Panics unless bounds are strictly increasing and finite.
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // per bound: observations <= it
    uint64_t count = 0;                // every observation: the +Inf bucket
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  const std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
  std::atomic<uint64_t> sumBits_{0};                        // a double's bits
};

// 1 ms to 60 s, roughly doubling: the time of a request to a server on a network.
std::vector<double> RequestSecondsBuckets();

struct Label {
  std::string name;
  std::string value;
};
using Labels = std::vector<Label>;

enum class Type { kCounter, kGauge, kHistogram };

// Builds a page of the text format. Families must be begun before their samples; each family
// once. Names and label names are checked (a malformed one panics: they are the program's own),
// label values and help texts escaped. Not thread-safe.
class Writer {
 public:
  // "# HELP name help" and "# TYPE name type".
  void Family(std::string_view name, std::string_view help, Type type);
  // "name{labels} value": a counter or gauge sample of the last family begun.
  void Sample(const Labels& labels, double value);
  // The _bucket (with le, "+Inf" last), _sum and _count lines of a histogram family.
  void HistogramSample(const Labels& labels, const Histogram::Snapshot& h);

  const std::string& Text() const { return out_; }

 private:
  void line(std::string_view suffix, const Labels& labels, const Label* extra, double value);

  std::string out_;
  std::string family_;
};

// Value text as Prometheus parses it: the shortest exact form, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);
// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view v);
// Help text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view v);
// [a-zA-Z_:][a-zA-Z0-9_:]* and [a-zA-Z_][a-zA-Z0-9_]* (not starting with "__").
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

// Families read at scrape time, in the order registered. Register before serving; Expose is
// safe from any number of threads at once (a collector must be too).
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A counter or gauge family whose samples collect gives when scraped.
  using Collect = std::function<std::vector<std::pair<Labels, double>>()>;
  void Add(std::string name, std::string help, Type type, Collect collect);
  // A family of one sample without labels.
  void AddValue(std::string name, std::string help, Type type, std::function<double()> value);
  // A histogram family of one histogram without labels; h must outlive the registry's use.
  void AddHistogram(std::string name, std::string help, const Histogram& h);
  // A histogram family of one histogram for each set of labels; each must outlive the
  // registry's use.
  void AddHistograms(std::string name, std::string help,
                     std::vector<std::pair<Labels, const Histogram*>> histograms);

  // The whole page.
  std::string Expose() const;

 private:
  struct family {
    std::string name;
    std::string help;
    Type type;
    Collect collect;
    std::vector<std::pair<Labels, const Histogram*>> histograms;  // for a histogram family
  };
  mutable std::mutex mu_;
  std::vector<family> families_;  // guarded by mu_
};

// Registers process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds, read from /proc/self when scraped (a value that cannot be read is
// left out).
void AddProcessMetrics(Registry& r);

}  // namespace quelt::prometheus
