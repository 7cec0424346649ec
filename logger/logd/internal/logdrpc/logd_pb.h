#pragma once

// The generated wire types of the log server. protoc places them in ::logd, which would collide
// with quelt::logd when named from inside it; code in quelt refers to them as ::logd::Message or
// through the alias below.

#include "logger/logd/internal/logdrpc/logd.pb.h"  // IWYU pragma: export

namespace quelt::logdrpc {

using WireMessage = ::logd::Message;

}  // namespace quelt::logdrpc
