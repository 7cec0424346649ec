/*
 * Tests the gRPC wire layer: length-prefixed framing with optional gzip, the text form of
 * timeouts, percent-encoded status messages, and the header and status-code helpers. The framing
 * tests mostly write bytes with AppendMessage or PutPrefix and read them back through
 * MessageBuffer, ParsePrefix and DecodeMessage. Byte literals and tables of text pin the wire
 * format itself, which a round trip alone could not. Each test builds its own data, so order does
 * not matter.
 */
#include "platform/grpc/internal/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/grpc/testing/echo.pb.h"

namespace quelt::grpc::internal {
namespace {

using ::quelt::test::EchoRequest;
using ::testing::HasSubstr;

// Starts from an empty string, so the result is exactly one prefix and its payload. EXPECT, not
// ASSERT, because ASSERT only works in functions returning void.
std::string framed(const EchoRequest& m, Compressor* c = nullptr) {
  std::string out;
  EXPECT_FALSE(AppendMessage(out, m, c));
  return out;
}

EchoRequest request(std::string text, std::string payload = "") {
  EchoRequest r;
  r.set_text(std::move(text));
  r.set_payload(std::move(payload));
  return r;
}

TEST(FramingTest, PrefixCarriesFlagAndBigEndianLength) {
  char p[kPrefixSize];
  PutPrefix(p, true, 0x01020304);
  // Four different length bytes, so a swapped or little-endian length cannot pass.
  EXPECT_EQ(std::string("\x01\x01\x02\x03\x04", 5), std::string(p, 5));
  auto [prefix, err] = ParsePrefix(p);
  ASSERT_FALSE(err);
  EXPECT_TRUE(prefix.compressed);
  EXPECT_EQ(0x01020304u, prefix.length);

  // A flag byte of 2 means neither plain nor compressed, so the prefix is refused although its
  // length of 0 is fine.
  const char bad[] = {2, 0, 0, 0, 0};
  EXPECT_EQ(Code::Internal, CodeOf(ParsePrefix(bad).err));
}

TEST(FramingTest, MessagesComeOutWholeHoweverTheBytesArrive) {
  std::string stream = framed(request("a")) + framed(request("")) + framed(request("ccc", "x"));
  // Sizes 1 and 3 split the 5-byte prefix, 5 matches it, 7 runs past it, and the last delivers all
  // three messages at once.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{5}, size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    MessageBuffer buf;
    std::vector<std::string> texts;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      std::string piece = stream.substr(i, chunk);
      // Odd chunk sizes alternate the two ways in on one buffer: with 3, offsets 0, 6 and 12 use
      // Append while 3 and 9 use Take.
      if (i % 2 == 0) {
        buf.Append(piece);
      } else {
        buf.Take(piece);
        EXPECT_TRUE(piece.empty());
      }
      for (;;) {
        MessagePrefix prefix;
        std::span<const char> payload;
        // Asked before Next, which removes the message it returns; the two must agree, also on the
        // final round that finds none.
        const bool ready = buf.HasMessage();
        auto [ok, err] = buf.Next(kDefaultMaxRecvMsgSize, &prefix, &payload);
        ASSERT_FALSE(err);
        EXPECT_EQ(ready, ok);
        if (!ok) break;
        EchoRequest m;
        ASSERT_FALSE(
            DecodeMessage(payload, prefix.compressed, nullptr, kDefaultMaxRecvMsgSize, &m));
        texts.push_back(m.text());
      }
    }
    EXPECT_THAT(texts, ::testing::ElementsAre("a", "", "ccc"));
    EXPECT_EQ(0u, buf.Buffered());
  }
}

TEST(FramingTest, ReceiveLimitIsCheckedOnThePrefix) {
  MessageBuffer buf;
  std::string prefix(kPrefixSize, '\0');
  // One more than the limit of 100 passed to Next below.
  PutPrefix(prefix.data(), false, 101);
  buf.Append(prefix);  // the body never needs to arrive
  MessagePrefix p;
  std::span<const char> payload;
  Error err = buf.Next(100, &p, &payload).err;
  EXPECT_EQ(Status(Code::ResourceExhausted, "grpc: received message larger than max (101 vs. 100)"),
            StatusFromError(err));
}

TEST(FramingTest, CompressedMessagesRoundTripAndAreLimitedAfterDecompression) {
  auto gzip = GetCompressor("gzip");
  ASSERT_TRUE(gzip);
  // Equal bytes shrink to under 2000, so against the limit of 50000 used below only the
  // decompressed size can be too large.
  EchoRequest big = request("big", std::string(100000, 'z'));
  std::string f = framed(big, gzip.get());
  ASSERT_LT(f.size(), 2000u);  // it really was compressed
  auto [prefix, err] = ParsePrefix(f.data());
  ASSERT_FALSE(err);
  EXPECT_TRUE(prefix.compressed);
  std::span<const char> payload(f.data() + kPrefixSize, f.size() - kPrefixSize);

  EchoRequest got;
  ASSERT_FALSE(DecodeMessage(payload, true, gzip.get(), kDefaultMaxRecvMsgSize, &got));
  EXPECT_EQ(big.payload(), got.payload());

  Error tooBig = DecodeMessage(payload, true, gzip.get(), 50000, &got);
  EXPECT_EQ(Code::ResourceExhausted, CodeOf(tooBig));
  EXPECT_THAT(tooBig.Message(), HasSubstr("after decompression larger than max"));

  EXPECT_EQ(Status(Code::Internal, "grpc: compressed flag set with identity or empty encoding"),
            StatusFromError(DecodeMessage(payload, true, nullptr, kDefaultMaxRecvMsgSize, &got)));
  // 0x0a opens field 1 as length-delimited and 0x05 promises five bytes, but only two follow: a
  // truncated protobuf.
  EXPECT_EQ(Code::Internal, CodeOf(DecodeMessage(std::span<const char>("\x0a\x05hi", 4), false,
                                                 nullptr, kDefaultMaxRecvMsgSize, &got)));
  EXPECT_EQ(Code::Internal, CodeOf(DecodeMessage(std::span<const char>("garbage", 7), true,
                                                 gzip.get(), kDefaultMaxRecvMsgSize, &got)));
}

TEST(TimeoutTest, EncodesInTheFinestUnitThatFits) {
  // The number has at most 8 digits, so a coarser unit takes over when it would need more: 100ms
  // is 100000000n, nine digits, and becomes 100000u. Rounding up turns 100000001ns into 100001u,
  // and INT64_MAX, about 2562047.8 hours, into 2562048H.
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration(0), "0n"},
      {-kSecond, "0n"},
      {kNanosecond, "1n"},
      {99999999 * kNanosecond, "99999999n"},
      {100 * kMillisecond, "100000u"},
      {5 * kSecond, "5000000u"},
      {Duration(100000001), "100001u"},  // rounded up, never shorter
      {3 * kHour, "10800000m"},
      {3000 * kHour, "10800000S"},
      {Duration(INT64_MAX), "2562048H"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, EncodeTimeout(c.d));
  }
}

TEST(TimeoutTest, Decodes) {
  // 99999999 hours is far more nanoseconds than an int64 holds, so the result saturates instead of
  // wrapping.
  const struct {
    const char* text;
    Duration d;
  } good[] = {
      {"1n", kNanosecond},          {"100000u", 100 * kMillisecond},
      {"250m", 250 * kMillisecond}, {"5S", 5 * kSecond},
      {"2M", 2 * kMinute},          {"99999999H", Duration(INT64_MAX)},
      {"0n", Duration(0)},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto [d, err] = DecodeTimeout(c.text);
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(c.d, d);
  }
  // In turn: nothing, no unit, no digits, an unknown unit (case counts: m is milliseconds, M
  // minutes), a sign, nine digits, a fraction, a space.
  for (const char* bad : {"", "5", "S", "5s", "-5S", "123456789S", "1.5S", "5 S"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(DecodeTimeout(bad).err);
  }
}

TEST(GrpcMessageTest, PercentEncodesWhatIsNotPrintableASCII) {
  // Encoding works on bytes, not characters, so the two UTF-8 bytes of an accented e give %C3%A9.
  // The percent sign is escaped too, or decoding would be ambiguous.
  const struct {
    const char* plain;
    const char* wire;
  } cases[] = {
      {"", ""},
      {"plain text ~!", "plain text ~!"},
      {"100%", "100%25"},
      {"line\nbreak\t", "line%0Abreak%09"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93", "%C3%A9t%C3%A9 %E2%9C%93"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(c.wire, EncodeGrpcMessage(c.plain));
    EXPECT_EQ(c.plain, DecodeGrpcMessage(c.wire));
  }
  // What a peer may send that no encoder makes is kept as it came.
  EXPECT_EQ("50% off %zz %4", DecodeGrpcMessage("50% off %zz %4"));
  // The decoder must not look for hex digits past the end.
  EXPECT_EQ("%", DecodeGrpcMessage("%"));
}

TEST(HeadersTest, ContentTypesAndLists) {
  // Case is ignored, and after the base type only the end, '+' or ';' is accepted, which is why
  // application/grpcx fails below.
  for (const char* ok :
       {"application/grpc", "application/grpc+proto", "application/grpc;x=1", "Application/GRPC"}) {
    EXPECT_TRUE(IsGrpcContentType(ok)) << ok;
  }
  for (const char* bad :
       {"", "application/json", "application/grpcx", "text/plain", "application/grp"}) {
    EXPECT_FALSE(IsGrpcContentType(bad)) << bad;
  }
  EXPECT_TRUE(ListContains("identity, gzip,snappy", "gzip"));
  EXPECT_TRUE(ListContains("snappy", "snappy"));
  EXPECT_FALSE(ListContains("gzipx,deflate", "gzip"));
  EXPECT_FALSE(ListContains("", "gzip"));
  EXPECT_TRUE(IsReservedHeader(":path"));
  EXPECT_TRUE(IsReservedHeader("grpc-timeout"));
  EXPECT_FALSE(IsReservedHeader("x-request-id"));
  EXPECT_EQ(Code::Unavailable, ParseStatusCode("14"));
  EXPECT_EQ(Code::Unknown, ParseStatusCode("x"));
  EXPECT_EQ(Code::Unimplemented, CodeFromHTTPStatus(404));
  EXPECT_EQ(Code::Unknown, CodeFromHTTPStatus(500));
}

}  // namespace
}  // namespace quelt::grpc::internal
