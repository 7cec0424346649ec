// Line protocol as the daemon reads it: a body split into records (RecordEnd), each record parsed
// by InfluxDB's rules (ParseInfluxDBRecord, the write API's) or quelt-submit's (ParseRecord), and
// each point that parses written with the daemon's own encoder (appendPoint) and read back by the
// same rules: the same point, and the same line when written again.
//
// The first byte picks the precision of the timestamps (its value modulo 6), whether 12u is an
// unsigned value under InfluxDB's rules (bit 3) and quelt-submit's rules (bit 4); the rest is the
// body.

#include <string>

#include "fuzz/support/readback.h"
#include "fuzz/support/support.h"
#include "metrics/lineprotocol/lineprotocol.h"

namespace quelt::lineprotocol {
namespace {

const Time kNow = Time::Unix(1700000000, 123);

struct dialect {
  bool submit = false;          // quelt-submit's rules, else InfluxDB's
  bool unsignedValues = false;  // under InfluxDB's rules
};

Parsed parse(std::string_view record, Precision precision, const dialect& d) {
  if (d.submit) return ParseRecord(record, precision, kNow);
  return ParseInfluxDBRecord(record, precision, kNow, {0, d.unsignedValues});
}

void roundTrip(const metrics::Point& p, const dialect& d) {
  // Written with the unsigned suffix, which InfluxDB's rules read only when told to.
  dialect back = d;
  back.unsignedValues = true;
  fuzz::CheckReadsBack(
      p, [&](std::string_view record) { return parse(record, Precision::kNanosecond, back); },
      /*refusable=*/true);
}

void parseBody(std::string_view body, Precision precision, const dialect& d) {
  for (size_t at = 0; at < body.size();) {
    const size_t end = RecordEnd(body, at);
    fuzz::Check(end > at && end <= body.size(), "RecordEnd does not move on within the body");
    std::string_view record = body.substr(at, end - at);
    at = end;
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    const Parsed got = parse(record, precision, d);
    if (got.unterminated) fuzz::Check(static_cast<bool>(got.err), "unterminated without an error");
    if (got.err) {
      fuzz::Check(!got.point, "a point with an error: " + got.err.Message());
      continue;
    }
    if (got.point) roundTrip(got.point, d);
  }
}

}  // namespace
}  // namespace quelt::lineprotocol

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quelt::fuzz::Setup(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quelt::lineprotocol::Precision;
  if (size == 0) return 0;
  static constexpr Precision kPrecisions[] = {Precision::kNanosecond,  Precision::kMicrosecond,
                                              Precision::kMillisecond, Precision::kSecond,
                                              Precision::kMinute,      Precision::kHour};
  const Precision precision = kPrecisions[data[0] % 6];
  const quelt::lineprotocol::dialect d{(data[0] & 16) != 0, (data[0] & 8) != 0};
  quelt::fuzz::Guarded([&] {
    quelt::lineprotocol::parseBody(quelt::fuzz::Bytes(data + 1, size - 1), precision, d);
  });
  return 0;
}
