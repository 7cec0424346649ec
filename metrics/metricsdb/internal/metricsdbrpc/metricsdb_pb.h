#pragma once

// The generated wire types of the metrics service. protoc places them in ::metricsdb, which
// would collide with quelt::metricsdb when named from inside it; code in quelt refers to them as
// ::metricsdb::Point, ::metricsdb::Value and ::metricsdb::Value_Type through this header.

#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb.pb.h"  // IWYU pragma: export

namespace quelt::metricsdbrpc {

using WirePoint = ::metricsdb::Point;
using WireValue = ::metricsdb::Value;
using WireType = ::metricsdb::Value_Type;

}  // namespace quelt::metricsdbrpc
