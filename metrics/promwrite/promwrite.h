#pragma once

// Prometheus remote write 1.0, received: a POST whose body is a snappy block (not the framing
// format) holding a prometheus.WriteRequest (remote.proto), mapped to points as InfluxDB 1.x maps
// it. Each sample becomes one point: the measurement is the series' __name__ label, the other
// labels are tags (an empty value is no label, as Prometheus reads it), the one field is the
// float "value", and the time is the sample's milliseconds.
//
// Kept out of the points, and counted: stale markers (the NaN of kStaleNaN, which Prometheus
// writes when a series ends), other NaN and +/-Inf values (InfluxDB stores neither), samples of
// a time InfluxDB cannot store, and whole series that cannot be written: without __name__, with
// a name, label name or value that InfluxDB 1.x would not store as that measurement, tag key or
// tag value (lineprotocol::CheckInfluxDBName; a label "time"), with a label name twice, with
// more labels than the bound, or too long a series key. Other names are taken as they are
// (recording rules' "job:rate5m", any UTF-8), escaped by the writer.
//
// Everything here is safe from any thread; a Stats is shared, counted with relaxed atomics.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "platform/base/error.h"
#include "platform/http/http.h"

namespace quelt::promwrite {

// Prometheus's path, and InfluxDB 1.x's (which names the database in ?db=).
inline constexpr std::string_view kPath = "/api/v1/write";
inline constexpr std::string_view kInfluxPath = "/api/v1/prom/write";
inline bool IsPath(std::string_view path) { return path == kPath || path == kInfluxPath; }

// The value of a stale marker's sample.
inline constexpr uint64_t kStaleNaN = 0x7ff0000000000002;

// A label of a series as the body carries it.
struct Label {
  std::string_view name;
  std::string_view value;
};

// A sample: its value and its time in milliseconds since 1970.
struct Sample {
  double value = 0;
  int64_t timestamp = 0;
};

// The samples handed to Visitor::Samples at once, at most.
inline constexpr size_t kSampleRun = 1024;

// What Decode reads, series by series. Each call returns whether to go on.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // A series begins: its first maxLabels labels in the order sent (the views into the message);
  // more when it had more than that.
  virtual bool Series(std::span<const Label> labels, bool more) = 0;
  // Samples of the series begun last, in the order sent, in runs of at most kSampleRun.
  virtual bool Samples(std::span<const Sample> samples) = 0;
};

// "unable to decode the WriteRequest: not a valid protocol buffer": compare by identity.
const Error& ErrMalformed();

// Reads an uncompressed WriteRequest. Bytes that the generated parser of remote.proto refuses
// (broken encoding, a string that is not UTF-8) give ErrMalformed() before the visitor sees
// anything; fields it does not know (exemplars, histograms, others) are skipped. Otherwise the
// visitor (may be null) gets every series, until it says stop. Holds at most the labels of one
// series and one run of samples, however large the message.
Error Decode(std::string_view message, size_t maxLabels, Visitor* visitor);

// What the door did, counted as it happens.
struct Stats {
  std::atomic<int64_t> requests{0};        // remote write requests that reached the decoder
  std::atomic<int64_t> samples{0};         // samples accepted as points
  std::atomic<int64_t> stale{0};           // stale markers dropped
  std::atomic<int64_t> nonFinite{0};       // NaN and +/-Inf samples dropped (not stale markers)
  std::atomic<int64_t> refusedSamples{0};  // samples refused: of a refused series, or their time
  std::atomic<int64_t> refusedSeries{0};   // series refused whole
};

// The refused series or samples a 400 lists; the rest are counted in one closing line.
inline constexpr size_t kMaxListedErrors = 100;

struct Options {
  // The most bytes a body may decompress to (snappy's declared length, read before decoding).
  size_t maxBodyBytes = 0;
  // The most labels of one series (0: no bound); a series with more is refused.
  size_t maxLabels = 0;
  // The points handed to submit at once.
  size_t sliceSize = 1000;
  // As the writer will write them (see influxdb::checkPoint).
  bool unsignedSuffix = false;
  const metrics::Tags* addedTags = nullptr;
  // Takes n bytes of the budget of decompressed bodies of all requests, given back when the
  // caller's request ends; false, nothing taken, when over it. Null: no budget.
  std::function<bool(size_t n)> reserve;
  // Hands a list of points on (required); an error ends the write with that error.
  std::function<Error(std::vector<metrics::Point>)> submit;
};

// How a write ended, for the caller to answer.
struct Outcome {
  // 204 (every sample accepted or dropped as counted above), 400 (a body that cannot be
  // decoded, or series or samples refused: the rest was accepted), 413 (decompressing over
  // maxBodyBytes), 503 (over the reserve's budget).
  int status = 204;
  std::string message;  // of a 400, 413 or 503
  // submit's error: the lists before it stay accepted; status and message are then unset.
  Error submitErr;
  int64_t accepted = 0;  // points handed to submit without error
};

// The refusal of a request head, or {0, ""}: a Content-Encoding other than snappy (400), a
// Content-Type other than application/x-protobuf (415), a X-Prometheus-Remote-Write-Version other
// than 0.1.x (415). A missing Content-Type or version is accepted; a missing encoding is not.
std::pair<int, std::string> CheckHead(const http::Header& header);

// Decompresses, decodes and maps one body, handing its points to options.submit in lists.
Outcome Write(std::string_view body, const Options& options, Stats& stats);

}  // namespace quelt::promwrite
