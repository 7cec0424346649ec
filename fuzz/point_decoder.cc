// The hand-written decoder of a wire point against the generated parser and FromPoint: the same
// refusal for bytes the generated parser refuses, the same error for a point that does not
// convert (any one field's, where several fail), the same point otherwise.

#include <google/protobuf/stubs/logging.h>

#include <set>
#include <string>

#include "fuzz/support/support.h"
#include "metrics/metricsdb/internal/metricsdbrpc/decoder.h"
#include "metrics/metricsdb/internal/metricsdbrpc/metricsdbrpc.h"

namespace quelt::metricsdbrpc {
namespace {

// Every error FromPoint could report first for a wire point whose fields fail: one per field.
std::set<std::string> fieldErrors(const ::metricsdb::Point& w) {
  std::set<std::string> out;
  for (const auto& [key, value] : w.fields()) {
    auto [c, err] = getValue(value);
    if (!err) err = convertType(c, value.type()).err;
    if (err) out.insert("unable to recover value for field " + key + ": " + err.Message());
  }
  return out;
}

void compare(std::string_view bytes) {
  ::metricsdb::Point w;
  const bool ok = w.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  auto [got, err] = DecodePoint(bytes);
  if (!ok) {
    fuzz::Check(err == ErrMalformedPoint(),
                "the generated parser refuses what DecodePoint gives as " +
                    (err ? err.Message() : got.String()));
    return;
  }
  auto [want, wantErr] = FromPoint(w);
  if (wantErr) {
    fuzz::Check(static_cast<bool>(err),
                "DecodePoint gives " + got.String() + " where FromPoint says " + wantErr.Message());
    if (wantErr.Message().starts_with("unable to recover value for field ")) {
      fuzz::Check(
          fieldErrors(w).count(err.Message()) > 0,
          "DecodePoint says " + err.Message() + " where FromPoint says " + wantErr.Message());
    } else {
      fuzz::Check(
          err.Message() == wantErr.Message(),
          "DecodePoint says " + err.Message() + " where FromPoint says " + wantErr.Message());
    }
    return;
  }
  fuzz::Check(!err, "DecodePoint says " + (err ? err.Message() : "") + " where FromPoint gives " +
                        want.String());
  fuzz::Check(got.Name() == want.Name(), "names differ: " + got.String() + " / " + want.String());
  fuzz::Check(got.Fields() == want.Fields(),
              "fields differ: " + got.String() + " / " + want.String());
  fuzz::Check(got.Tags() == want.Tags(), "tags differ: " + got.String() + " / " + want.String());
  fuzz::Check(got.Timestamp() == want.Timestamp(),
              "timestamps differ: " + got.String() + " / " + want.String());
}

}  // namespace
}  // namespace quelt::metricsdbrpc

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quelt::fuzz::Setup(argc, argv);
  // Invalid UTF-8 makes the generated parser log; the refusal itself is what is compared.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quelt::fuzz::Guarded([&] { quelt::metricsdbrpc::compare(quelt::fuzz::Bytes(data, size)); });
  return 0;
}
