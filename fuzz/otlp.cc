// OpenTelemetry metrics requests from a client, decoded and mapped as the daemon's doors do:
// the first byte picks protobuf or JSON, the rest is the body. Nothing may throw or crash, and
// every point that comes out must be written as one record of line protocol that InfluxDB reads
// back as the same point: a client must not be able to start a line of its own.

#include "metrics/otlp/otlp.h"

#include <string>

#include "fuzz/support/readback.h"
#include "fuzz/support/support.h"

namespace quelt::otlp {
namespace {

class lineCheck final : public metrics::Interface, public metrics::submitSlicer {
 public:
  Error Submit(const Context& ctx, const metrics::Point& p) override {
    return SubmitSlice(ctx, {p});
  }
  Error SubmitSlice(const Context&, std::vector<metrics::Point> points) override {
    for (const metrics::Point& p : points) {
      fuzz::CheckReadsBack(p, fuzz::ParseAsInfluxDB, /*refusable=*/false);
    }
    return {};
  }
};

Receiver& receiver() {
  static Receiver* r = [] {
    Config c;
    c.endpoint = std::make_shared<lineCheck>();
    c.mapping.maxKeys = 65536;
    return new Receiver(std::move(c));
  }();
  return *r;
}

}  // namespace
}  // namespace quelt::otlp

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quelt::fuzz::Setup(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto format = (data[0] & 1) ? quelt::otlp::Format::kJSON : quelt::otlp::Format::kProtobuf;
  quelt::fuzz::Guarded([&] {
    (void)quelt::otlp::receiver().Export(quelt::Background(),
                                         quelt::fuzz::Bytes(data + 1, size - 1), format);
  });
  return 0;
}
