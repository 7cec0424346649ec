#pragma once

// The gRPC mapping onto HTTP/2 that the server and the client share: the 5-byte message prefix,
// message encoding and decoding with a compressor, grpc-timeout, the percent-encoding of
// grpc-message, and the header names and checks. Plain functions, safe from any thread.

#include <google/protobuf/message_lite.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/grpc/compressor.h"
#include "platform/grpc/metadata.h"
#include "platform/grpc/status.h"

namespace quelt::grpc::internal {

// A message on the wire: flag byte (1: compressed), 4-byte big-endian length, the bytes.
inline constexpr size_t kPrefixSize = 5;
// The default largest message received, after decompression.
inline constexpr size_t kDefaultMaxRecvMsgSize = 4 << 20;

struct MessagePrefix {
  bool compressed = false;
  uint32_t length = 0;
};

// Writes the prefix into out[0..5).
void PutPrefix(char* out, bool compressed, uint32_t length);
// Reads a prefix from in[0..5); an Internal status error for a flag other than 0 or 1.
Result<MessagePrefix> ParsePrefix(const char* in);

// Appends m to out as one framed message: serialized, compressed with c when c is not null
// (flag 1), prefixed. An Internal status error when serializing or compressing fails.
Error AppendMessage(std::string& out, const google::protobuf::MessageLite& m, Compressor* c);

// The bytes one connection holds, against its limit. Safe from any thread (relaxed atomics: the
// count is a bound, not a synchronisation).
class MemoryBudget {
 public:
  // refused (may be null) counts the refusals of TryCharge.
  explicit MemoryBudget(size_t limit, std::atomic<uint64_t>* refused = nullptr)
      : limit_(limit), refused_(refused) {}
  // Counts n more bytes; false (and nothing counted) when that would pass the limit.
  bool TryCharge(size_t n);
  // Counts n more bytes even past the limit (bytes already received); whether it is passed now.
  bool Charge(size_t n);
  void Release(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<uint64_t>* const refused_;
  std::atomic<size_t> held_{0};
};

// Parses the payload of one received message (without its prefix) into m. compressed is the
// prefix's flag; c is the compressor of the call's grpc-encoding (null for identity). Errors are
// status errors: Internal for a compressed message without an encoding, a payload that fails to
// decompress or to parse; ResourceExhausted when the decompressed size passes maxSize.
Error DecodeMessage(std::span<const char> payload, bool compressed, Compressor* c, size_t maxSize,
                    google::protobuf::MessageLite* m, MemoryBudget* budget = nullptr);

// The status error for bytes beyond a connection's memory budget: ResourceExhausted,
// "grpc: the connection holds more than its limit of <n> bytes (max-connection-memory)".
Error ErrConnectionMemory(size_t limit);

// The bytes of a received message: the payload itself, or its decompressed form kept in scratch.
// The same errors as DecodeMessage, but for parsing, which is the caller's. When budget is not
// null, decompressed bytes are charged to it as they are produced and decompression stops with
// ErrConnectionMemory once it is spent; on success scratch.size() bytes stay charged (the caller
// releases them), on failure none.
Result<std::string_view> MessageBytes(std::span<const char> payload, bool compressed, Compressor* c,
                                      size_t maxSize, std::string& scratch,
                                      MemoryBudget* budget = nullptr);

// Frees s's storage when it holds nothing and its capacity is over keep bytes (a buffer that grew
// for one large message shrinks back).
void ReleaseIfLarge(std::string& s, size_t keep);

// The status error for a message that does not parse: Internal, as gRPC reports it.
Error ErrUnmarshal();

// The status error for a message whose prefix announces more than maxSize bytes:
// ResourceExhausted, "grpc: received message larger than max (<n> vs. <max>)".
Error MessageTooLarge(size_t length, size_t maxSize);

// Received framed bytes, from which whole messages are taken as they complete. Not thread-safe.
class MessageBuffer {
 public:
  // Appends received bytes (any split of the framed stream).
  void Append(std::span<const char> data);
  // Appends all of incoming and leaves it empty; when nothing is unread, the two strings trade
  // storage instead of copying (a batch handed over from another thread).
  void Take(std::string& incoming);

  // The next whole message: true with the prefix and the payload (valid until the next call on
  // this buffer); false when it is not complete yet. Next also fails (a status error) when the
  // prefix is malformed or announces more than maxSize bytes.
  Result<bool> Next(size_t maxSize, MessagePrefix* prefix, std::span<const char>* payload);

  // True when Next would give a message (or the failure of a malformed prefix) at once.
  bool HasMessage() const;
  // Unread bytes (a partial message, when Next says there is none).
  size_t Buffered() const { return data_.size() - pos_; }
  // Frees the storage when nothing is unread and it has grown over keep bytes.
  void ReleaseIfLarge(size_t keep);

 private:
  void compact();

  std::string data_;
  size_t pos_ = 0;
};

// grpc-timeout: at most 8 digits and a unit (H, M, S, m, u, n). Encoding picks the finest unit
// in which the value, rounded up, fits in 8 digits ("100000u" for 100ms, "5000000u" for 5s); a
// timeout that is not positive encodes as "0n".
std::string EncodeTimeout(Duration d);
// An error for a malformed value: "malformed time-out: <value>".
Result<Duration> DecodeTimeout(std::string_view value);

// grpc-message: bytes outside printable ASCII (0x20-0x7E) and '%' as %XX.
std::string EncodeGrpcMessage(std::string_view msg);
// The reverse; a % not followed by two hex digits stays as it is.
std::string DecodeGrpcMessage(std::string_view msg);

// "application/grpc", "application/grpc+proto", "application/grpc;..." (case-insensitive).
bool IsGrpcContentType(std::string_view contentType);
inline constexpr std::string_view kContentType = "application/grpc";

// Whether key is a header of the protocol itself (pseudo-headers, content-type, te, grpc-*),
// not custom metadata.
bool IsReservedHeader(std::string_view key);

// The names of the registered compressors as one grpc-accept-encoding value ("gzip,snappy").
std::string AcceptEncodingValue();
// Whether the comma-separated list (spaces allowed) holds name.
using ascii::ListContains;

// grpc-status: the code of a decimal value; Unknown for a value that is not a number.
Code ParseStatusCode(std::string_view value);
// The code for an HTTP status other than 200 in a response without grpc-status: 400 Internal,
// 401 Unauthenticated, 403 PermissionDenied, 404 Unimplemented, 429/502/503/504 Unavailable,
// others Unknown.
Code CodeFromHTTPStatus(int httpStatus);

}  // namespace quelt::grpc::internal
