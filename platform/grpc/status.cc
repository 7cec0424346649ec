/*
 * Converts statuses to errors and back. Err wraps a non-OK status, StatusFromError recovers one
 * from an error, and CodeOf and NewStatusError build on them. OK and the null error correspond in
 * both directions.
 */
#include "platform/grpc/status.h"

#include <ostream>

#include "platform/base/strconv.h"

namespace quelt::grpc {

std::string CodeName(Code c) {
  // Indexed by numeric code, so the order must match the enum.
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto i = static_cast<uint32_t>(c);
  if (i < std::size(kNames)) return std::string(kNames[i]);
  return "Code(" + std::to_string(i) + ")";
}

Error Status::Err() const {
  if (Ok()) return {};
  return errors::Make<StatusError>(*this);
}

void PrintTo(const Status& s, std::ostream* os) {
  *os << "code = " << CodeName(s.Code()) << " desc = " << s.Message();
}

std::string StatusError::Message() const {
  return "rpc error: code = " + CodeName(status_.Code()) + " desc = " + status_.Message();
}

Status StatusFromError(const Error& err) {
  if (!err) return {};
  // An outermost grpcError settles the result: a null status gives Unknown without a search of its
  // causes.
  if (auto* own = dynamic_cast<const grpcError*>(err.Impl())) {
    if (const Status* s = own->GRPCStatus()) return *s;
    return Status(Code::Unknown, err.Message());
  }
  // Only the code comes from the inner status; the whole text keeps the wrapper's context.
  if (auto* inner = errors::As<grpcError>(err)) {
    if (const Status* s = inner->GRPCStatus()) return Status(s->Code(), err.Message());
  }
  return Status(Code::Unknown, err.Message());
}

Code CodeOf(const Error& err) { return StatusFromError(err).Code(); }

Error NewStatusError(Code c, std::string message) { return Status(c, std::move(message)).Err(); }

}  // namespace quelt::grpc
