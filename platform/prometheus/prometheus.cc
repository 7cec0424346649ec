/*
 * Collects counts and timings from many threads and renders them as a text page on demand.
 * Recording uses only relaxed atomics, while Registry keeps its list of families under a mutex.
 * Expose copies that list, runs the collectors, takes the histograms' snapshots and passes the
 * results through one Writer, which needs Family before the samples because sample lines reuse the
 * name it stored. Process metrics are ordinary collectors.
 */
#include "platform/prometheus/prometheus.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/base/error.h"
#include "platform/base/strconv.h"

namespace quelt::prometheus {

// Counter

size_t Counter::cellIndex() {
  static std::atomic<size_t> next{0};
  // Threads are numbered as they first reach this line, through whichever Counter, and the number
  // modulo kCells picks the cell: the 17th thread shares cell 0 with the first. Sharing costs
  // contention, not counts, because the add is atomic.
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kCells;
  return index;
}

uint64_t Counter::Value() const {
  uint64_t sum = 0;
  for (const cell& c : cells_) sum += c.v.load(std::memory_order_relaxed);
  return sum;
}

// Histogram

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1])) {
      Panic("histogram bounds must be finite and strictly increasing");
    }
  }
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // With bounds {1, 5}, a value of 5 stops at index 1 because bounds are inclusive, and 7 runs
  // past both to index 2, the +Inf slot.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  uint64_t old = sumBits_.load(std::memory_order_relaxed);
  // A failed exchange reloads old with the current bits, so the next try adds v to the newest sum
  // and no concurrent addition is lost.
  while (!sumBits_.compare_exchange_weak(
      old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v), std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.reserve(bounds_.size());
  // Stored buckets 2, 3, 1 for two bounds become cumulative 2, 5 and count 6. Building count from
  // the same loads keeps it from falling below the last cumulative value.
  uint64_t running = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.count = running + buckets_[bounds_.size()].load(std::memory_order_relaxed);
  s.sum = std::bit_cast<double>(sumBits_.load(std::memory_order_relaxed));
  return s;
}

std::vector<double> RequestSecondsBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

// Text

std::string FormatValue(double v) {
  // Whole numbers below 1e15 in magnitude print as plain digits, so 3.0 gives 3; the limit also
  // keeps the cast within int64_t. Fractions, larger values, infinities and NaN go to FormatFloat.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    return strconv::FormatInt(static_cast<int64_t>(v));
  }
  return strconv::FormatFloat(v, 'g', -1, 64);
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Help text is not quoted in the output, so a double quote passes unchanged, unlike in
// EscapeLabelValue.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

bool nameChar(char c, bool first, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
         (!first && c >= '0' && c <= '9');
}

bool validName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!nameChar(name[i], i == 0, colon)) return false;
  }
  return true;
}

const char* typeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

bool ValidMetricName(std::string_view name) { return validName(name, true); }

bool ValidLabelName(std::string_view name) {
  return validName(name, false) && !name.starts_with("__");
}

void Writer::Family(std::string_view name, std::string_view help, Type type) {
  if (!ValidMetricName(name)) Panic("invalid metric name: " + std::string(name));
  family_ = std::string(name);
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += EscapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += typeName(type);
  out_ += '\n';
}

// extra is written after labels, and the braces are left out when there is neither. For family x,
// suffix _bucket, label code of 200 and extra le of 0.5, a value of 3 gives
// x_bucket{code="200",le="0.5"} 3.
void Writer::line(std::string_view suffix, const Labels& labels, const Label* extra, double value) {
  out_ += family_;
  out_ += suffix;
  if (!labels.empty() || extra) {
    out_ += '{';
    bool first = true;
    auto add = [&](const Label& l) {
      if (!ValidLabelName(l.name)) Panic("invalid label name: " + l.name);
      if (!first) out_ += ',';
      first = false;
      out_ += l.name;
      out_ += "=\"";
      out_ += EscapeLabelValue(l.value);
      out_ += '"';
    };
    for (const Label& l : labels) add(l);
    if (extra) add(*extra);
    out_ += '}';
  }
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
}

void Writer::Sample(const Labels& labels, double value) { line("", labels, nullptr, value); }

void Writer::HistogramSample(const Labels& labels, const Histogram::Snapshot& h) {
  for (size_t i = 0; i < h.bounds.size(); ++i) {
    const Label le{"le", FormatValue(h.bounds[i])};
    line("_bucket", labels, &le, static_cast<double>(h.cumulative[i]));
  }
  // The +Inf bucket and _count both print h.count from the one snapshot, so they agree even if
  // observations arrive meanwhile.
  const Label inf{"le", "+Inf"};
  line("_bucket", labels, &inf, static_cast<double>(h.count));
  line("_sum", labels, nullptr, h.sum);
  line("_count", labels, nullptr, static_cast<double>(h.count));
}

// Registry

void Registry::Add(std::string name, std::string help, Type type, Collect collect) {
  if (!ValidMetricName(name)) Panic("invalid metric name: " + name);
  std::lock_guard lock(mu_);
  for (const family& f : families_) {
    if (f.name == name) Panic("metric registered twice: " + name);
  }
  families_.push_back(family{std::move(name), std::move(help), type, std::move(collect), {}});
}

void Registry::AddValue(std::string name, std::string help, Type type,
                        std::function<double()> value) {
  Add(std::move(name), std::move(help), type,
      [value = std::move(value)]() -> std::vector<std::pair<Labels, double>> {
        return {{Labels{}, value()}};
      });
}

void Registry::AddHistogram(std::string name, std::string help, const Histogram& h) {
  AddHistograms(std::move(name), std::move(help), {{{}, &h}});
}

void Registry::AddHistograms(std::string name, std::string help,
                             std::vector<std::pair<Labels, const Histogram*>> histograms) {
  // The collector can be null because Expose handles histogram families before it reaches the
  // collect call.
  Add(std::move(name), std::move(help), Type::kHistogram, nullptr);
  std::lock_guard lock(mu_);
  families_.back().histograms = std::move(histograms);
}

std::string Registry::Expose() const {
  // Collectors run from this copy after mu_ is released, so a slow one does not hold up other
  // callers and one that uses the registry does not deadlock. Histograms are copied as pointers,
  // and their current counts are read below.
  std::vector<family> families;
  {
    std::lock_guard lock(mu_);
    families = families_;
  }
  Writer w;
  for (const family& f : families) {
    if (f.type == Type::kHistogram) {
      w.Family(f.name, f.help, f.type);
      for (const auto& [labels, h] : f.histograms) w.HistogramSample(labels, h->Read());
      continue;
    }
    std::vector<std::pair<Labels, double>> samples = f.collect();
    if (samples.empty()) continue;
    w.Family(f.name, f.help, f.type);
    for (const auto& [labels, value] : samples) w.Sample(labels, value);
  }
  return w.Text();
}

// Process metrics

namespace {

// The fields of /proc/self/stat after the command name (field 3 first); empty when unreadable.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' marks
  // its end: 12 (a) b) S 1 leaves S and 1.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  return fields;
}

// Field n (as proc(5) numbers them, from 1) of /proc/self/stat, or -1.
double statField(const std::vector<std::string>& fields, size_t n) {
  // fields starts at field 3, so field 14 is fields[11]. The n < 3 test must come first because n
  // - 3 would wrap around.
  if (n < 3 || n - 3 >= fields.size()) return -1;
  auto [v, err] = strconv::ParseFloat(fields[n - 3], 64);
  return err ? -1 : v;
}

double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) {
      auto [v, err] = strconv::ParseFloat(strconv::TrimSpace(line.substr(6)), 64);
      return err ? -1 : v;
    }
  }
  // Hidden (systemd's ProcSubset=pid): the wall clock less the time since boot.
  timespec now{}, up{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &up) != 0) {
    return -1;
  }
  // The nanosecond difference may be negative and still adds up: 100.2 s less 40.7 s is 60 - 0.5 =
  // 59.5.
  return static_cast<double>(now.tv_sec - up.tv_sec) +
         static_cast<double>(now.tv_nsec - up.tv_nsec) / 1e9;
}

using samples = std::vector<std::pair<Labels, double>>;

samples one(double v) {
  // A negative value stands for one that could not be read; the empty result makes Expose drop the
  // family, its HELP and TYPE lines included.
  if (v < 0) return {};
  return {{Labels{}, v}};
}

}  // namespace

void AddProcessMetrics(Registry& r) {
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  static const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  r.Add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        Type::kCounter, [] {
          const auto f = statFields();
          const double user = statField(f, 14), sys = statField(f, 15);
          // Both fields count clock ticks: 250 user and 50 system at 100 ticks a second give 3
          // seconds.
          return one(user < 0 || sys < 0 ? -1 : (user + sys) / ticks);
        });
  r.Add("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge, [] {
    const double rss = statField(statFields(), 24);
    return one(rss < 0 ? -1 : rss * page);
  });
  r.Add("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge,
        [] { return one(statField(statFields(), 23)); });
  r.Add("process_open_fds", "Number of open file descriptors.", Type::kGauge, [] {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return one(-1);
    double n = 0;
    // The test skips the . and .. entries. With descriptors 0, 1 and 2 open the loop counts 4,
    // since d holds one of its own.
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return one(n - 1);  // less the descriptor reading the folder
  });
  r.Add("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge, [] {
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return one(-1);
    return one(static_cast<double>(l.rlim_cur));
  });
  r.Add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        Type::kGauge, [] {
          // Worked out once, at the first scrape, and kept, so later changes to the wall clock do
          // not move the reported start. Field 22 is ticks since boot: 2200 at 100 a second puts
          // the start 22 seconds after boot.
          static const double start = [] {
            const double boot = bootTime(), since = statField(statFields(), 22);
            return boot < 0 || since < 0 ? -1 : boot + since / ticks;
          }();
          return one(start);
        });
}

}  // namespace quelt::prometheus
