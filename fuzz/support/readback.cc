/*
 * Takes a point through the line protocol writer and back: the point is encoded, the line parsed
 * by rules the caller supplies, and the result compared with the original part by part before
 * being encoded once more. A mismatch ends the run through Check.
 */
#include "fuzz/support/readback.h"

#include <string>

#include "fuzz/support/support.h"
#include "metrics/influxdb/line_protocol.h"

namespace quelt::fuzz {
namespace {

std::string encode(const metrics::Point& p, Error* err) {
  std::string out;
  *err = influxdb::appendPoint(out, p, /*unsignedSuffix=*/true);
  return out;
}

}  // namespace

void CheckReadsBack(const metrics::Point& p,
                    const std::function<lineprotocol::Parsed(std::string_view record)>& parse,
                    bool refusable) {
  Error err;
  const std::string line = encode(p, &err);
  // What InfluxDB cannot store (times outside its nanoseconds, keys too long) is not written.
  if (err) {
    // Check's arguments are built before it tests the condition, so these messages are put
    // together on passing runs too.
    Check(refusable, "a point the writer refuses was let through: " + err.Message());
    Check(line.empty(), "a refused point was written: " + line);
    return;
  }
  Check(!line.empty() && line.back() == '\n', "the line does not end in a line feed");
  Check(lineprotocol::RecordEnd(line, 0) == line.size(),
        "the line does not read as one record: " + line);
  // The parser gets the record without its line feed, whose presence was checked above.
  const lineprotocol::Parsed again = parse(std::string_view(line.data(), line.size() - 1));
  Check(!again.err,
        "the line does not read back: " + line + " " + (again.err ? again.err.Message() : ""));
  Check(static_cast<bool>(again.point), "the line reads back as no point: " + line);
  const metrics::Point& q = again.point;
  const std::string what = p.String() + " written as " + line + " reads back as " + q.String();
  Check(q.Name() == p.Name(), "name: " + what);
  Check(q.TagsView() == p.TagsView(), "tags: " + what);
  Check(q.FieldsView() == p.FieldsView(), "fields: " + what);
  Check(q.Timestamp() == p.Timestamp(), "timestamp: " + what);
  // Equal parts do not prove equal text, so the second encoding must match byte for byte.
  Check(encode(q, &err) == line, "written again differently: " + what);
}

lineprotocol::Parsed ParseAsInfluxDB(std::string_view record) {
  // A fixed time is passed instead of the clock's, so a result does not depend on when the run
  // happens.
  return lineprotocol::ParseInfluxDBRecord(record, lineprotocol::Precision::kNanosecond,
                                           Time::Unix(1700000000, 123), {0, true});
}

}  // namespace quelt::fuzz
