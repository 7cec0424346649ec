#pragma once

// Status codes and status errors: how a call ends. A Status is an immutable value; the errors
// made from one are safe to share between threads.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/fmt.h"

namespace quelt::grpc {

// The standard gRPC status codes, numbered as on the wire (grpc-status).
enum class Code : uint32_t {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The code's name ("OK", "Canceled", ..., "Unauthenticated"); "Code(17)" for a value outside
// the list.
std::string CodeName(Code c);

// A code and a message. The default Status is OK with no message.
class Status {
 public:
  Status() = default;
  Status(grpc::Code code, std::string message) : code_(code), message_(std::move(message)) {}

  grpc::Code Code() const { return code_; }
  const std::string& Message() const { return message_; }
  bool Ok() const { return code_ == grpc::Code::OK; }
  // Null for OK; otherwise a status error carrying this status.
  quelt::Error Err() const;

  friend bool operator==(const Status&, const Status&) = default;

 private:
  grpc::Code code_ = grpc::Code::OK;
  std::string message_;
};

// Prints "code = <Name> desc = <message>" (tests and debugging).
void PrintTo(const Status& s, std::ostream* os);

// The capability of an error to report a gRPC status, found with errors::As. GRPCStatus may
// return null.
class grpcError {
 public:
  virtual ~grpcError() = default;
  virtual const Status* GRPCStatus() const = 0;
};

// The error a failed call reports: "rpc error: code = <Name> desc = <message>".
class StatusError final : public ErrorImpl, public grpcError {
 public:
  explicit StatusError(Status s) : status_(std::move(s)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*status.Error"; }
  const Status* GRPCStatus() const override { return &status_; }

 private:
  const Status status_;
};

// The status an error stands for: OK for no error; the error's own status when it carries one
// (when the status is found further down a chain of wrapped causes, its code with the whole
// error's text as the message); Unknown with the error's text for any other error.
Status StatusFromError(const quelt::Error& err);
// StatusFromError(err).Code().
Code CodeOf(const quelt::Error& err);

// A status error with code c and the message; null when c is OK.
quelt::Error NewStatusError(grpc::Code c, std::string message);

// A status error with code c and the formatted message (quelt::Sprintf); null when c is OK.
// Inside this namespace, call the plain formatting function as quelt::Errorf.
template <class... Args>
quelt::Error Errorf(grpc::Code c, std::string_view format, Args&&... args) {
  return NewStatusError(c, quelt::Sprintf(format, std::forward<Args>(args)...));
}

}  // namespace quelt::grpc
