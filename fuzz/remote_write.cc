// A Prometheus remote write body: the hand-written decoder against the generated parser of
// remote.proto (the same refusal, the same series, labels and samples in the same order), and the
// whole write (snappy, decoding, mapping) on the input taken as a body, which must not fail
// otherwise than by its answer.

#include <google/protobuf/stubs/logging.h>

#include <bit>
#include <string>
#include <vector>

#include "fuzz/support/readback.h"
#include "fuzz/support/support.h"
#include "metrics/promwrite/promwrite.h"
#include "metrics/promwrite/remote.pb.h"
#include "platform/base/fmt.h"

namespace quelt::promwrite {
namespace {

// What a visitor is handed, written out: one line per series, one per sample.
class transcript final : public Visitor {
 public:
  bool Series(std::span<const Label> labels, bool more) override {
    text += "series";
    for (const auto& l : labels) text += Sprintf(" %q=%q", l.name, l.value);
    if (more) text += " ...";
    text += '\n';
    return true;
  }
  bool Samples(std::span<const Sample> samples) override {
    for (const auto& s : samples) {
      text += Sprintf("%x@%d\n", std::bit_cast<uint64_t>(s.value), s.timestamp);
    }
    return true;
  }
  std::string text;
};

std::string generatedTranscript(const prometheus::WriteRequest& w) {
  std::string text;
  for (const auto& ts : w.timeseries()) {
    text += "series";
    for (const auto& l : ts.labels()) text += Sprintf(" %q=%q", l.name(), l.value());
    text += '\n';
    for (const auto& s : ts.samples()) {
      text += Sprintf("%x@%d\n", std::bit_cast<uint64_t>(s.value()), s.timestamp());
    }
  }
  return text;
}

void compare(std::string_view bytes) {
  prometheus::WriteRequest w;
  const bool ok = w.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  transcript t;
  const Error err = Decode(bytes, 0, &t);
  if (!ok) {
    fuzz::Check(err == ErrMalformed(),
                "the generated parser refuses what Decode reads as\n" + t.text);
    return;
  }
  fuzz::Check(!err, "Decode refuses what the generated parser reads as\n" + generatedTranscript(w));
  fuzz::Check(
      t.text == generatedTranscript(w),
      "Decode reads\n" + t.text + "where the generated parser reads\n" + generatedTranscript(w));
}

void write(std::string_view body) {
  Options o;
  o.maxBodyBytes = 1 << 20;
  o.maxLabels = 64;
  o.sliceSize = 7;
  int64_t points = 0;
  o.submit = [&](std::vector<metrics::Point> list) -> Error {
    for (const metrics::Point& p : list) {
      fuzz::CheckReadsBack(p, fuzz::ParseAsInfluxDB, /*refusable=*/false);
    }
    points += static_cast<int64_t>(list.size());
    return {};
  };
  Stats stats;
  const Outcome out = Write(body, o, stats);
  fuzz::Check(out.status == 204 || out.status == 400 || out.status == 413,
              Sprintf("status %d", out.status));
  fuzz::Check(out.accepted == points && stats.samples.load() == points,
              "the points handed on and those counted differ");
}

}  // namespace
}  // namespace quelt::promwrite

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quelt::fuzz::Setup(argc, argv);
  // Invalid UTF-8 makes the generated parser log; the refusal itself is what is compared.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quelt::fuzz::Guarded([&] {
    const std::string_view bytes = quelt::fuzz::Bytes(data, size);
    quelt::promwrite::compare(bytes);
    quelt::promwrite::write(bytes);
  });
  return 0;
}
