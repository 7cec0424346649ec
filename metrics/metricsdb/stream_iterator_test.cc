/*
 * Checks streamIterator's pull contract against an in-memory stream: Next receives and decodes one
 * message, Value gives the current point or panics, and Err and Close tell how the iteration
 * stopped. The tests queue serialized points, drive the iterator and, where it matters, read the
 * stream's receive count, which shows whether a finished iterator still touches the stream.
 * Messages must be queued before the Next that should see them, as an empty queue is answered with
 * the end error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "metrics/metricsdb/internal/metricsdbrpc/metricsdb_pb.h"
#include "metrics/metricsdb/server.h"
#include "platform/base/io.h"

namespace quelt::metricsdb {
namespace {

// A call's stream holding queued request messages, then the end of the stream (or an error).
class fakeStream final : public grpc::ServerStream {
 public:
  quelt::Context Context() const override { return Background(); }
  Error RecvMsg(grpc::MessageLite* m) override {
    ++receives;
    if (messages.empty()) return end;
    m->ParseFromString(messages.front());
    messages.pop_front();
    return {};
  }
  Error RecvMsgBytes(const std::function<Error(std::string_view)>& use) override {
    ++receives;
    if (messages.empty()) return end;
    // The message leaves the queue before use runs, so it counts as consumed even when use fails.
    // The view given to use points into this local string and is valid only during the call.
    std::string bytes = std::move(messages.front());
    messages.pop_front();
    return use(bytes);
  }
  Error SendMsg(const grpc::MessageLite&) override { return {}; }
  const std::string& Method() const override { return method_; }
  const grpc::Metadata& RequestMetadata() const override { return md_; }

  std::deque<std::string> messages;
  // Handed out again on each receive once the queue is empty; a test replaces it to play a broken
  // connection.
  Error end = ErrEOF();
  // Counts both ways of receiving, including the receive that meets the end: two messages read to
  // the end make 3.
  int receives = 0;

 private:
  std::string method_ = kSubmitMethod;
  grpc::Metadata md_;
};

std::string point(const std::string& name) {
  ::metricsdb::Point p;
  p.set_name(name);
  auto& v = (*p.mutable_fields())["v"];
  v.set_type(::metricsdb::Value::INT);
  v.set_int64_value(1);
  p.mutable_timestamp()->set_seconds(1);
  return p.SerializeAsString();
}

std::string panicText(metrics::PointIterator& it) {
  try {
    (void)it.Value();
  } catch (const PanicError& e) {
    return e.what();
  }
  return "no panic";
}

TEST(StreamIterator, RunsToTheEndOfTheStream) {
  fakeStream s;
  s.messages = {point("a"), point("b")};
  streamIterator it(s);
  EXPECT_EQ("Iteration not started", panicText(it));
  ASSERT_TRUE(it.Next());
  EXPECT_EQ("a", it.Value().Name());
  ASSERT_TRUE(it.Next());
  EXPECT_EQ("b", it.Value().Name());
  EXPECT_FALSE(it.Next());
  EXPECT_FALSE(it.Next());
  EXPECT_EQ(3, s.receives);  // nothing is received once the stream has ended
  EXPECT_FALSE(it.Err());
  EXPECT_EQ("Iteration closed", panicText(it));
  EXPECT_FALSE(it.Close());
}

TEST(StreamIterator, KeepsTheFirstFailure) {
  fakeStream s;
  s.messages = {point("a"), point(""), point("c")};
  streamIterator it(s);
  ASSERT_TRUE(it.Next());
  // The empty name is refused after its message was received, so receives stays at 2 and "c" is
  // left in the queue.
  EXPECT_FALSE(it.Next());
  EXPECT_FALSE(it.Next());
  EXPECT_EQ(2, s.receives);
  ASSERT_TRUE(it.Err());
  EXPECT_EQ("invalid name (): must not be empty", it.Err().Message());
  EXPECT_EQ("invalid name (): must not be empty", panicText(it));
  EXPECT_EQ(it.Err(), it.Close());

  fakeStream broken;
  broken.end = errors::New("connection lost");
  streamIterator it2(broken);
  EXPECT_FALSE(it2.Next());
  EXPECT_EQ(broken.end, it2.Err());
}

TEST(StreamIterator, AMessageThatDoesNotParseEndsTheCallAsAFailedParseWould) {
  fakeStream s;
  // The literal is split because a hex escape takes in every hex digit that follows: "\x05ab"
  // would be read as one escape, not as the byte 5 and two letters.
  s.messages = {point("a"), std::string("\x0a\x05"
                                        "ab",
                                        4)};  // a name announcing 5 bytes, 2 sent
  streamIterator it(s);
  ASSERT_TRUE(it.Next());
  EXPECT_FALSE(it.Next());
  EXPECT_EQ(grpc::Status(grpc::Code::Internal,
                         "grpc: failed to unmarshal the received message: proto: cannot parse "
                         "invalid wire-format data"),
            grpc::StatusFromError(it.Err()));
}

TEST(StreamIterator, CloseEndsTheIteration) {
  fakeStream s;
  s.messages = {point("a")};
  streamIterator it(s);
  EXPECT_FALSE(it.Close());
  EXPECT_FALSE(it.Next());
  EXPECT_EQ(0, s.receives);
  EXPECT_FALSE(it.Err());
  EXPECT_EQ("Iteration closed", panicText(it));
}

}  // namespace
}  // namespace quelt::metricsdb
