#pragma once

// The one way points enter delivery: a front door (the gRPC Submit call, the InfluxDB write
// API, anything added later) encodes each point once, appends runs of encoded lines to a Sink,
// and settles the call, which gives the acknowledgement of the sink's mode. The delivery
// endpoint of one InfluxDB server is a sink, and so is the fan-out to several (Replicas).
//
//   door -> Encode (each point, once) -> Append (a run of up to 512 points) ... -> Settle

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/delivery/store.h"
#include "metrics/endpoint.h"
#include "metrics/metrics.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace quelt::delivery {

// Points encoded as line protocol: whole lines, ends[i] where line i ends.
struct Encoded {
  std::string lines;
  std::vector<uint32_t> ends;

  void clear() {
    lines.clear();
    ends.clear();
  }
  // Lets go of an unusually large buffer, so that one kept for a thread's whole life (to be
  // reused from call to call) stays small.
  void trim() {
    if (lines.capacity() > (size_t{1} << 20)) std::string().swap(lines);
  }
};

// Safe from any number of threads; one Call belongs to one thread.
class Sink {
 public:
  virtual ~Sink() = default;

  // The state of one call, from its first Append to its Settle.
  struct Call {
    Store::Ticket ticket;
  };

  // Appends point's line to e, or refuses the point (a metrics::RefusalError of kind
  // kUnwritable, "error converting point format: %w", counted) and leaves e as it was.
  virtual Error Encode(const metrics::Point& point, Encoded& e) = 0;
  // Takes the lines of a run, or refuses them (a RefusalError: queue or spool full, a spool
  // that failed, closed). The runs appended before a refused one stay accepted.
  virtual Error Append(const Context& ctx, const Encoded& run, Call& call) = 0;
  // Ends a call whose own result so far is err (an encoding or iterator failure, or the
  // refusal of an Append): waits for the acknowledgement of what it appended, counts the
  // points refused under their reason, and returns err, else the acknowledgement's failure.
  virtual Error Settle(const Context& ctx, Call& call, Error err) = 0;
  // Stops accepting and settles what is held within ctx (see Endpoint::Close).
  virtual Error Close(const Context& ctx) = 0;
};

// The submission loops every door shares. Each point is encoded once, on the calling thread;
// a point that cannot be written ends the call with its refusal, the points before it
// accepted. SubmitSliceTo appends a run per 512 points; SubmitPointsTo appends the points
// already received together, up to a run at a time, before the iterator may wait for its
// client (points held meanwhile would miss the flush interval).
Error SubmitTo(Sink& sink, const Context& ctx, const metrics::Point& point);
Error SubmitSliceTo(Sink& sink, const Context& ctx, std::vector<metrics::Point> points);
Error SubmitPointsTo(Sink& sink, const Context& ctx, metrics::PointIterator& it);

// A sink as a metrics endpoint, for the doors that take one: Submit, SubmitSlice and
// SubmitPoints through the loops above, Close() as Close(Background()).
class SinkEndpoint : public Sink,
                     public metrics::Interface,
                     public metrics::submitSlicer,
                     public metrics::submitPointer,
                     public metrics::closer {
 public:
  Error Submit(const Context& ctx, const metrics::Point& point) final {
    return SubmitTo(*this, ctx, point);
  }
  Error SubmitSlice(const Context& ctx, std::vector<metrics::Point> points) final {
    return SubmitSliceTo(*this, ctx, std::move(points));
  }
  Error SubmitPoints(const Context& ctx, metrics::PointIterator& it) final {
    return SubmitPointsTo(*this, ctx, it);
  }
  using Sink::Close;
  Error Close() final { return Close(Background()); }
};

// Whether err is a refusal for want of room or of a working disk (queue full, spool full, a
// spool that failed to write): the refusals that replication turns into a discard of one
// destination while another took the points.
bool IsRoomRefusal(const Error& err);

}  // namespace quelt::delivery
