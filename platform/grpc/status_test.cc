/*
 * Checks that codes print their names, that errors carry the status they were made from, and that
 * StatusFromError and CodeOf recover it, also through a wrapping error.
 */
#include "platform/grpc/status.h"

#include <gtest/gtest.h>

#include "platform/base/context.h"
#include "platform/base/fmt.h"

namespace quelt::grpc {
namespace {

TEST(StatusTest, CodeNames) {
  // A separate copy of the names, so a reordered or missing entry in CodeName's table fails here.
  const char* names[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  for (uint32_t i = 0; i < std::size(names); ++i) EXPECT_EQ(names[i], CodeName(Code(i)));
  // 17 is the first value after Unauthenticated (16), so it takes the numeric fallback.
  EXPECT_EQ("Code(17)", CodeName(Code(17)));
}

TEST(StatusTest, ErrorsPrintAndCarryTheirStatus) {
  Error err = Errorf(Code::NotFound, "no %s here", "point");
  EXPECT_EQ("rpc error: code = NotFound desc = no point here", err.Message());
  ASSERT_NE(nullptr, errors::As<grpcError>(err));
  EXPECT_EQ(Status(Code::NotFound, "no point here"), *errors::As<grpcError>(err)->GRPCStatus());
  // OK makes no error, even with a message.
  EXPECT_FALSE(Errorf(Code::OK, "fine"));
  EXPECT_FALSE(Status().Err());
}

TEST(StatusTest, StatusFromError) {
  const Error plain = errors::New("boom");
  const Error status = NewStatusError(Code::Unavailable, "gone");
  // Each row pairs an error with the exact status expected; a context error carries no gRPC
  // status, so it maps to Unknown.
  const struct {
    const char* name;
    Error err;
    Status want;
  } cases[] = {
      {"none", Error(), Status()},
      {"status error", status, Status(Code::Unavailable, "gone")},
      {"plain error", plain, Status(Code::Unknown, "boom")},
      {"context error", Canceled(), Status(Code::Unknown, "context canceled")},
      // A status found further down keeps its code; the message is the whole text.
      {"wrapped status", quelt::Errorf("sending: %w", status),
       Status(Code::Unavailable, "sending: rpc error: code = Unavailable desc = gone")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Status equality compares the message as well as the code.
    EXPECT_EQ(c.want, StatusFromError(c.err));
    EXPECT_EQ(c.want.Code(), CodeOf(c.err));
  }
}

}  // namespace
}  // namespace quelt::grpc
