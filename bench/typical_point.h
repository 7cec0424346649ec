#pragma once

// The point the benchmarks of the writer and of the delivery use.

#include <cstdint>
#include <string>

#include "metrics/metrics.h"

namespace quelt::bench {

// A typical point, built from fresh strings as the decoder builds one: five fields of mixed
// kinds and three tags, the host tag one of 100 after series.
inline metrics::Point TypicalPoint(int series, int64_t ns) {
  auto [p, err] = metrics::RawPoint("http_requests",
                                    {{"latency", 0.0123 + series * 1e-4},
                                     {"count", int64_t{123456} + series},
                                     {"bytes", uint64_t{987654321}},
                                     {"ok", true},
                                     {"route", std::string("/api/v1/users")}},
                                    {{"host", "web-" + std::to_string(100 + series % 100)},
                                     {"region", "eu-west-1"},
                                     {"service", "frontend"}},
                                    Time::Unix(0, ns));
  if (err) Panic(err.Message());
  return p;
}

}  // namespace quelt::bench
