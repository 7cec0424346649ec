#include "metrics/influxdb/endpoint.h"

#include <utility>
#include <vector>

#include "metrics/influxdb/line_protocol.h"
#include "platform/base/chan.h"
#include "platform/base/fmt.h"
#include "platform/base/process.h"

namespace quelt::influxdb {
namespace {

// A typical line is well under this; the body grows when it is not.
constexpr size_t kLineSizeEstimate = 128;

// Releases batches of points on a thread of its own. Points that many threads made cost about as
// much to free as to encode; freed here, that happens while the body is on its way to InfluxDB
// instead of before the next batch. When the thread falls behind, the caller frees its own.
void releaseLater(std::vector<metrics::Point> points) {
  static Chan<std::vector<metrics::Point>>* const queue = [] {
    auto* q = new Chan<std::vector<metrics::Point>>(4);  // never destroyed, like its thread
    Go("influx-release", [q] {
      for (;;) {
        RecvResult<std::vector<metrics::Point>> r = q->Recv(Background());
        if (!r.value) return;
      }
    });
    return q;
  }();
  (void)queue->TrySend(std::move(points));
}

}  // namespace

Result<std::shared_ptr<Endpoint>> NewEndpoint(std::string_view database, const Options& options) {
  auto [c, err] = New(database, options);
  if (err) return {nullptr, err};
  return {std::make_shared<Endpoint>(std::move(c)), {}};
}

Error Endpoint::add(std::string& body, const metrics::Point& point) const {
  if (Error err = appendPoint(body, point, client_->unsignedSuffix())) {
    return Errorf("error converting point format: %w", err);
  }
  return {};
}

Error Endpoint::Submit(const Context& ctx, const metrics::Point& point) {
  if (!point) return {};
  std::string body;
  body.reserve(kLineSizeEstimate);
  if (Error err = add(body, point)) return err;
  return client_->WriteBody(ctx, body);
}

Error Endpoint::SubmitSlice(const Context& ctx, std::vector<metrics::Point> points) {
  if (points.empty()) return {};
  std::string body;
  body.reserve(points.size() * kLineSizeEstimate);
  for (const metrics::Point& p : points) {
    if (!p) continue;
    if (Error err = add(body, p)) return err;
  }
  releaseLater(std::move(points));
  return client_->WriteBody(ctx, body);
}

Error Endpoint::SubmitPoints(const Context& ctx, metrics::PointIterator& it) {
  std::string body;
  body.reserve(metrics::kSubmitBatchSize * kLineSizeEstimate);
  while (it.Next()) {
    const metrics::Point p = it.Value();
    if (!p) continue;
    if (Error err = add(body, p)) return err;
  }
  if (Error err = client_->WriteBody(ctx, body)) return err;
  return it.Err();
}

Error Endpoint::Close() { return client_->Close(); }

}  // namespace quelt::influxdb
