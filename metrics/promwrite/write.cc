/*
 * Turns the body of a Prometheus remote write 1.0 request into InfluxDB points and hands them on
 * in lists. CheckHead judges the headers alone; Write checks the declared size, decompresses and
 * lets Decode drive a mapper. Series sets the name, tags and verdict that the Samples calls after
 * it rely on, and points gather until a list is full and submit passes it on. A refused series or
 * sample is noted and the rest goes on, while a failed submit is kept and blocks later ones. The
 * counts reach Stats when the mapper is destroyed.
 */
#include <snappy.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <utility>

#include "metrics/influxdb/line_protocol.h"
#include "metrics/lineprotocol/lineprotocol.h"
#include "metrics/promwrite/promwrite.h"
#include "platform/base/ascii.h"
#include "platform/base/fmt.h"
#include "platform/base/strconv.h"

namespace quelt::promwrite {
namespace {

constexpr std::string_view kNameLabel = "__name__";

// A series is quoted in an answer up to this many bytes.
constexpr size_t kMaxQuoted = 1024;

// The milliseconds whose nanoseconds InfluxDB stores.
constexpr int64_t kMinMillis = influxdb::kMinNanoTime / 1000000;
// Integer division truncates toward zero, which moves a negative minimum up and a positive maximum
// down, so a time within both bounds still fits the nanosecond range once multiplied by 1000000.
constexpr int64_t kMaxMillis = influxdb::kMaxNanoTime / 1000000;

// Relaxed order is enough because the counters guard no other data; a zero skips the atomic write.
void count(std::atomic<int64_t>& counter, int64_t n) {
  if (n != 0) counter.fetch_add(n, std::memory_order_relaxed);
}

// The series as Prometheus writes it: name{label="value", ...}, cut at kMaxQuoted bytes.
std::string describe(std::span<const Label> labels) {
  // The name is kept apart because its label may stand anywhere: job="api" followed by
  // __name__="up" gives up{job="api"}.
  std::string name, rest;
  for (const Label& l : labels) {
    if (l.name == kNameLabel) {
      name = l.value;
      continue;
    }
    if (!rest.empty()) rest += ", ";
    rest += l.name;
    rest += '=';
    rest += strconv::Quote(l.value);
  }
  std::string out = name + "{" + rest + "}";
  if (out.size() > kMaxQuoted) {
    // The dots come on top of the limit, so a text of 2000 bytes ends up as 1024 + 3 = 1027.
    out.resize(kMaxQuoted);
    out += "...";
  }
  return out;
}

// Maps what Decode reads to points, handed on in lists.
class mapper final : public Visitor {
 public:
  mapper(const Options& options, Stats& stats) : options_(options), stats_(stats) {
    slice_.reserve(options_.sliceSize);
  }
  // The counts are gathered in plain members and added to the shared counters once, here, so every
  // return from Write after the mapper is made reports them, a decode error included.
  ~mapper() override {
    count(stats_.stale, stale_);
    count(stats_.nonFinite, nonFinite_);
    count(stats_.refusedSamples, refusedSamples_);
    count(stats_.refusedSeries, refusedSeries_);
    count(stats_.samples, accepted_);
  }

  // Visitor
  bool Series(std::span<const Label> labels, bool more) override {
    // Only a view is kept: Samples quotes these labels in its refusals, so they must stay valid
    // until the next Series.
    labels_ = labels;
    if (Error err = prepare(labels, more)) {
      ok_ = false;
      ++refusedSeries_;
      refuse(Sprintf("unable to write series %s: %s", describe(labels), err.Message()));
      // True although the series is refused, so that one bad series does not end the request; its
      // samples are counted as refused in Samples.
      return true;
    }
    ok_ = true;
    checked_ = false;
    return true;
  }

  bool Samples(std::span<const Sample> samples) override {
    if (!ok_) {
      refusedSamples_ += static_cast<int64_t>(samples.size());
      return true;
    }
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& s = samples[i];
      // Compared by bits, since a NaN equals nothing, itself included. This must come before the
      // isfinite test, which would count the stale marker as an ordinary non-finite value.
      if (std::bit_cast<uint64_t>(s.value) == kStaleNaN) {
        ++stale_;
        continue;
      }
      if (!std::isfinite(s.value)) {
        ++nonFinite_;
        continue;
      }
      if (s.timestamp < kMinMillis || s.timestamp > kMaxMillis) {
        ++refusedSamples_;
        refuse(Sprintf("unable to write a sample of series %s at %d ms: time outside range %d - %d",
                       describe(labels_), s.timestamp, int64_t{influxdb::kMinNanoTime},
                       int64_t{influxdb::kMaxNanoTime}));
        continue;
      }
      // Each sample gets its own fields, while all points of a series share one tags object.
      // Quotient and remainder both truncate toward zero, so they add up to the timestamp: 1234 ms
      // gives 1 s and 234000000 ns, -1500 ms gives -1 s and -500000000 ns.
      auto fields =
          std::make_shared<const metrics::Fields>(metrics::Fields{{"value", Any(s.value)}});
      auto point = metrics::Point::fromValidData(
          {name_, std::move(fields), tags_,
           Time::Unix(s.timestamp / 1000, (s.timestamp % 1000) * 1000000)});
      // The series key and the one field are the same for every sample of the series, and the
      // samples' time is checked above: the first point decides for all of them.
      if (!checked_) {
        if (Error err = influxdb::checkPoint(point, options_.unsignedSuffix, options_.addedTags)) {
          ok_ = false;
          ++refusedSeries_;
          // Counts this sample and all behind it in the span: 10 samples failing at i = 3 add 7.
          // The ones before were each counted as stale, non-finite or refused, since none of them
          // had passed the check.
          refusedSamples_ += static_cast<int64_t>(samples.size() - i);
          refuse(Sprintf("unable to write series %s: error converting point format: %s",
                         describe(labels_), err.Message()));
          return true;
        }
        checked_ = true;
      }
      slice_.push_back(std::move(point));
      if (slice_.size() >= options_.sliceSize && !submit()) return false;
    }
    return true;
  }

  // Hands on what is left; false when submit failed (err()).
  bool submit() {
    // A failed submit is final: later calls return false without handing anything on, so the first
    // error stays in submitErr_.
    if (slice_.empty() || submitErr_) return !submitErr_;
    const auto n = static_cast<int64_t>(slice_.size());
    // The swap leaves slice_ empty but without its buffer, hence the new reserve; n is taken
    // before it for the same reason.
    std::vector<metrics::Point> points;
    points.swap(slice_);
    slice_.reserve(options_.sliceSize);
    if ((submitErr_ = options_.submit(std::move(points)))) return false;
    // Added only after success, so the points of a failed list are not reported as accepted.
    accepted_ += n;
    return true;
  }

  const Error& err() const { return submitErr_; }
  int64_t accepted() const { return accepted_; }
  int64_t refusedSamples() const { return refusedSamples_; }
  int64_t refusedSeries() const { return refusedSeries_; }
  size_t refusals() const { return refused_; }
  std::string& refusalText() { return refusals_; }

 private:
  // Makes name_ and tags_ of a series, or says why it cannot be written.
  Error prepare(std::span<const Label> labels, bool more) {
    // The checks run from the whole label list to single names, and the first failure is the one
    // reported. name_ and tags_ are assigned only at the end; after a failure they still hold an
    // earlier series' values, which ok_ keeps from being used.
    if (more) return Errorf("too many labels: over %d", static_cast<uint64_t>(options_.maxLabels));
    names_.clear();
    entries_.clear();
    const Label* name = nullptr;
    for (const Label& l : labels) {
      // Every name goes into the duplicate check, but a label with an empty value makes no tag, as
      // Prometheus treats it as absent: env="" given twice is refused, given once it is left out.
      names_.push_back(l.name);
      if (l.name == kNameLabel) {
        name = &l;
      } else if (!l.value.empty()) {
        entries_.emplace_back(l.name, l.value);
      }
    }
    // Sorting brings equal names side by side for adjacent_find: a, b, a becomes a, a, b. Only the
    // views are reordered, not the labels.
    std::sort(names_.begin(), names_.end());
    if (auto dup = std::adjacent_find(names_.begin(), names_.end()); dup != names_.end()) {
      return Errorf("duplicate label %q", *dup);
    }
    if (!name || name->value.empty()) return errors::New("no metric name (label __name__)");
    // Names as InfluxDB takes them on /write: the writer escapes what line protocol needs.
    using lineprotocol::CheckInfluxDBName;
    if (const Error* err = CheckInfluxDBName(lineprotocol::Name::kMeasurement, name->value)) {
      return Errorf("invalid name %q: %w", name->value, *err);
    }
    for (const auto& [key, value] : entries_) {
      if (key == "time") return errors::New("invalid label name \"time\": InfluxDB drops it");
      if (const Error* err = CheckInfluxDBName(lineprotocol::Name::kTagKey, key)) {
        return Errorf("invalid label name %q: %w", key, *err);
      }
      if (const Error* err = CheckInfluxDBName(lineprotocol::Name::kTagValue, value)) {
        return Errorf("invalid value of label %q: %w", key, *err);
      }
    }
    auto tags = metrics::Tags::FromEntries(entries_);
    name_ = std::string(name->value);
    tags_ = std::make_shared<const metrics::Tags>(std::move(tags));
    return {};
  }

  // Counts every refusal but keeps the text of the first kMaxListedErrors only, which bounds the
  // answer; Write reports the difference as "and N more".
  void refuse(const std::string& text) {
    ++refused_;
    if (refused_ > kMaxListedErrors) return;
    if (!refusals_.empty()) refusals_ += '\n';
    refusals_ += text;
  }

  // Both references are borrowed from the caller of Write and must outlive the mapper.
  const Options& options_;
  Stats& stats_;
  std::span<const Label> labels_;  // of the series begun last
  bool ok_ = false;                // whether it can be written
  bool checked_ = false;           // whether a point of it passed influxdb::checkPoint
  std::string name_;
  std::shared_ptr<const metrics::Tags> tags_;
  std::vector<std::string_view> names_;
  std::vector<metrics::Tags::Entry> entries_;
  // Points made but not yet handed on; accepted_ does not include them.
  std::vector<metrics::Point> slice_;
  Error submitErr_;
  int64_t accepted_ = 0, stale_ = 0, nonFinite_ = 0, refusedSamples_ = 0, refusedSeries_ = 0;
  // Counts refusal messages, not samples: a refused series is one message however many samples it
  // has.
  size_t refused_ = 0;
  std::string refusals_;
};

Outcome fail(int status, std::string message) {
  Outcome o;
  o.status = status;
  o.message = std::move(message);
  return o;
}

}  // namespace

// Gives status 0 and an empty text when the headers are acceptable, else the status and message to
// answer with.
std::pair<int, std::string> CheckHead(const http::Header& header) {
  const std::string encoding = ascii::ToLower(ascii::TrimSpace(header.Get("Content-Encoding")));
  if (encoding != "snappy") {
    return {400,
            Sprintf("unsupported Content-Encoding %q: remote write bodies are snappy", encoding)};
  }
  const std::string type = ascii::ToLower(ascii::TrimSpace(header.Get("Content-Type")));
  if (!type.empty()) {
    const std::string_view media =
        ascii::TrimSpace(std::string_view(type).substr(0, type.find(';')));
    // A missing proto parameter is accepted. The text is already in lower case, so
    // proto=prometheus.WriteRequest passes, while proto=io.prometheus.write.v2.Request gets 415.
    const size_t proto = type.find("proto=");
    if (media != "application/x-protobuf" ||
        (proto != std::string::npos &&
         !std::string_view(type).substr(proto + 6).starts_with("prometheus.writerequest"))) {
      return {415, Sprintf("unsupported Content-Type %q: remote write 1.0 is "
                           "application/x-protobuf",
                           type)};
    }
  }
  const std::string version =
      std::string(ascii::TrimSpace(header.Get("X-Prometheus-Remote-Write-Version")));
  // The dot in the prefix matters: 0.1 and 0.1.0 pass, 0.10 and 2.0.0 do not. A missing header
  // passes too.
  if (!version.empty() && version != "0.1" && !version.starts_with("0.1.")) {
    return {415, Sprintf("unsupported X-Prometheus-Remote-Write-Version %q: this is remote "
                         "write 1.0 (0.1.0)",
                         version)};
  }
  return {0, ""};
}

Outcome Write(std::string_view body, const Options& options, Stats& stats) {
  stats.requests.fetch_add(1, std::memory_order_relaxed);
  size_t size = 0;
  // Reads only the length stated at the start of the block, so an oversized body is refused, and
  // reserve asked, before the memory for it is allocated.
  if (!snappy::GetUncompressedLength(body.data(), body.size(), &size)) {
    return fail(400, "unable to decode the body: not a snappy block");
  }
  if (size > options.maxBodyBytes) {
    return fail(413, Sprintf("request body too large: over %d bytes decompressed",
                             static_cast<uint64_t>(options.maxBodyBytes)));
  }
  if (options.reserve && !options.reserve(size)) {
    return fail(503, "too many request bodies being decompressed at once: try again later");
  }
  std::string message(size, '\0');
  if (!snappy::RawUncompress(body.data(), body.size(), message.data())) {
    return fail(400, "unable to decode the body: corrupt snappy block");
  }
  mapper m(options, stats);
  // On a decode error the points still waiting in the mapper are dropped, while lists submitted
  // before it stay submitted.
  if (Error err = Decode(message, options.maxLabels, &m)) return fail(400, err.Message());
  Outcome out;
  (void)m.submit();
  out.accepted = m.accepted();
  // A submit error takes precedence over refusals, whose texts are then left out of the outcome.
  if (m.err()) {
    out.submitErr = m.err();
    out.status = 0;
    return out;
  }
  // Stale and non-finite samples are not refusals, so a request that holds nothing else ends here
  // as a success.
  if (m.refusals() == 0) return out;
  std::string& text = m.refusalText();
  if (m.refusals() > kMaxListedErrors) {
    text += Sprintf("\nand %d more", static_cast<uint64_t>(m.refusals() - kMaxListedErrors));
  }
  // With 95 samples accepted and 5 out of range the message ends in dropped=5; skipped stale and
  // non-finite samples are not in that number.
  if (out.accepted > 0) {
    text = Sprintf("partial write: %s dropped=%d", text, static_cast<uint64_t>(m.refusedSamples()));
  }
  out.status = 400;
  out.message = std::move(text);
  return out;
}

}  // namespace quelt::promwrite
