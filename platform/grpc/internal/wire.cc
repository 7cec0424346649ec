/*
 * Turns protobuf messages into gRPC's length-prefixed frames and back, and converts time-outs,
 * status messages and status codes found in headers. Going out, AppendMessage writes the body
 * behind a prefix that carries its length. Coming in, bytes collect in a MessageBuffer, whose Next
 * cuts out one payload for MessageBytes or DecodeMessage to decompress and hold to the size limit.
 * Decompressed bytes are counted in a MemoryBudget, and the charge must be released once they are
 * done with.
 */
#include "platform/grpc/internal/wire.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/base/ascii.h"
#include "platform/base/fmt.h"
#include "platform/base/io.h"

namespace quelt::grpc::internal {
namespace {

class stringWriter final : public Writer {
 public:
  explicit stringWriter(std::string& out) : out_(out) {}
  Result<size_t> Write(std::span<const char> buf) override {
    out_.append(buf.data(), buf.size());
    return {buf.size(), {}};
  }

 private:
  std::string& out_;
};

// Feeds a payload to a decompressor without copying it: data_ is a view that shrinks from the
// front, so the payload must outlive the reader. The end is reported on the call after the last
// bytes.
class spanReader final : public Reader {
 public:
  explicit spanReader(std::span<const char> data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return {0, ErrEOF()};
    const size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return {n, {}};
  }

 private:
  std::span<const char> data_;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Shifts give big-endian order on any host. An uncompressed message of 300 bytes (0x12C) gets the
// prefix 0, 0, 0, 1, 44.
void PutPrefix(char* out, bool compressed, uint32_t length) {
  out[0] = compressed ? 1 : 0;
  out[1] = static_cast<char>(length >> 24);
  out[2] = static_cast<char>(length >> 16);
  out[3] = static_cast<char>(length >> 8);
  out[4] = static_cast<char>(length);
}

Result<MessagePrefix> ParsePrefix(const char* in) {
  // Read as unsigned: where char is signed, a length byte of 0x80 or more would be sign-extended
  // and spoil the higher bits.
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  if (b[0] > 1) {
    return {{}, Errorf(Code::Internal, "grpc: received unexpected payload format %d", int(b[0]))};
  }
  MessagePrefix p;
  p.compressed = b[0] == 1;
  p.length = (uint32_t{b[1]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | b[4];
  return {p, {}};
}

Error AppendMessage(std::string& out, const google::protobuf::MessageLite& m, Compressor* c) {
  // This call also caches the sizes that SerializeWithCachedSizesToArray relies on, so m must not
  // change in between.
  const size_t size = m.ByteSizeLong();
  if (size > std::numeric_limits<uint32_t>::max()) {
    return Errorf(Code::ResourceExhausted, "grpc: message too large (%d bytes)", uint64_t{size});
  }
  const size_t start = out.size();
  if (c == nullptr) {
    out.resize(start + kPrefixSize + size);
    PutPrefix(out.data() + start, false, static_cast<uint32_t>(size));
    m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + start + kPrefixSize));
    return {};
  }
  std::string plain;
  plain.resize(size);
  m.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(plain.data()));
  // Room for the prefix only: the compressed length is known once the compressor is closed, so
  // PutPrefix comes last. A failure cuts out back to start, keeping the messages already in it.
  out.resize(start + kPrefixSize);
  stringWriter sink(out);
  auto [w, err] = c->Compress(sink);
  if (!err) err = w->Write(plain).err;
  // Close runs even after a failed Write, but the first error is the one reported. A compressor
  // may hold back output until Close, so the length is measured after it.
  if (w) {
    Error closeErr = w->Close();
    if (!err) err = closeErr;
  }
  if (err) {
    out.resize(start);
    return Errorf(Code::Internal, "grpc: error while compressing: %s", err.Message());
  }
  const size_t compressed = out.size() - start - kPrefixSize;
  if (compressed > std::numeric_limits<uint32_t>::max()) {
    out.resize(start);
    return Errorf(Code::ResourceExhausted, "grpc: message too large (%d bytes)",
                  uint64_t{compressed});
  }
  PutPrefix(out.data() + start, true, static_cast<uint32_t>(compressed));
  return {};
}

Error MessageTooLarge(size_t length, size_t maxSize) {
  return Errorf(Code::ResourceExhausted, "grpc: received message larger than max (%d vs. %d)",
                uint64_t{length}, uint64_t{maxSize});
}

// The compare-and-swap loop keeps two threads from both taking the last free bytes: a failed
// exchange reloads held, and the limit is tested again.
bool MemoryBudget::TryCharge(size_t n) {
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Avoids held + n, which could wrap; the first test keeps limit_ - n from wrapping. With a
    // limit of 100 and 70 held, 30 more pass (70 > 70 is false) and 31 are refused (70 > 69).
    if (n > limit_ || held > limit_ - n) {
      if (refused_) refused_->fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

bool MemoryBudget::Charge(size_t n) {
  // fetch_add returns the count before the addition, so n is added again to compare the new total.
  return held_.fetch_add(n, std::memory_order_relaxed) + n > limit_;
}

Error ErrConnectionMemory(size_t limit) {
  return Errorf(Code::ResourceExhausted,
                "grpc: the connection holds more than its limit of %d bytes "
                "(max-connection-memory)",
                uint64_t{limit});
}

void ReleaseIfLarge(std::string& s, size_t keep) {
  // Swapping with a fresh string gives the storage back, which clear() alone would not do.
  if (s.empty() && s.capacity() > keep) std::string().swap(s);
}

// The view returned points into payload when that was not compressed, else into scratch, so it
// lasts only while that one stays unchanged. An uncompressed payload is neither copied nor
// charged.
Result<std::string_view> MessageBytes(std::span<const char> payload, bool compressed, Compressor* c,
                                      size_t maxSize, std::string& scratch, MemoryBudget* budget) {
  if (!compressed) {
    if (payload.size() > maxSize) return {{}, MessageTooLarge(payload.size(), maxSize)};
    return {std::string_view(payload.data(), payload.size()), {}};
  }
  if (c == nullptr) {
    return {{}, NewStatusError(Code::Internal,
                               "grpc: compressed flag set with identity or empty encoding")};
  }
  scratch.clear();
  // On failure the decompressed bytes are dropped and nothing stays charged.
  auto fail = [&](Error err) -> Result<std::string_view> {
    if (budget) budget->Release(scratch.size());
    scratch.clear();
    return {{}, std::move(err)};
  };
  spanReader src(payload);
  auto [r, err] = c->Decompress(src);
  if (err) {
    return fail(Errorf(Code::Internal, "grpc: failed to decompress the received message: %s",
                       err.Message()));
  }
  char buf[16384];
  for (;;) {
    // Inflation stops at the first chunk past maxSize: a small message never makes more.
    auto [n, rerr] = r->Read(buf);
    // Charged before it is appended, so scratch.size() is exactly the charge that fail has to
    // release. rerr is looked at only later, since a reader may return its last bytes together
    // with the end.
    if (budget && !budget->TryCharge(n)) return fail(ErrConnectionMemory(budget->Limit()));
    scratch.append(buf, n);
    if (scratch.size() > maxSize) {
      return fail(Errorf(Code::ResourceExhausted,
                         "grpc: received message after decompression larger than max (%d vs. %d)",
                         uint64_t{scratch.size()}, uint64_t{maxSize}));
    }
    if (rerr == ErrEOF()) break;
    if (rerr) {
      return fail(Errorf(Code::Internal, "grpc: failed to decompress the received message: %s",
                         rerr.Message()));
    }
  }
  return {scratch, {}};
}

Error ErrUnmarshal() {
  return NewStatusError(Code::Internal,
                        "grpc: failed to unmarshal the received message: proto: cannot parse "
                        "invalid wire-format data");
}

Error DecodeMessage(std::span<const char> payload, bool compressed, Compressor* c, size_t maxSize,
                    google::protobuf::MessageLite* m, MemoryBudget* budget) {
  std::string plain;
  auto [bytes, err] = MessageBytes(payload, compressed, c, maxSize, plain, budget);
  if (err) return err;
  // ParseFromArray takes an int, so a larger size is turned away before the cast.
  const bool parsed = bytes.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
                      m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  // Settles what MessageBytes left charged, whether or not parsing worked; for an uncompressed
  // payload plain is empty and this releases 0.
  if (budget) budget->Release(plain.size());
  return parsed ? Error() : ErrUnmarshal();
}

void MessageBuffer::Append(std::span<const char> data) {
  compact();
  data_.append(data.data(), data.size());
}

void MessageBuffer::Take(std::string& incoming) {
  if (Buffered() == 0) {
    // incoming gets the old storage and is cleared below, so its capacity can serve the next
    // batch.
    data_.swap(incoming);
    pos_ = 0;
  } else {
    compact();
    data_.append(incoming);
  }
  incoming.clear();
}

void MessageBuffer::ReleaseIfLarge(size_t keep) {
  if (Buffered() > 0) return;
  data_.clear();
  pos_ = 0;
  internal::ReleaseIfLarge(data_, keep);
}

// Moves the unread bytes to the front. Next only advances pos_, so many small messages taken from
// one batch cost one move here, not one each.
void MessageBuffer::compact() {
  if (pos_ == 0) return;
  if (pos_ == data_.size()) {
    data_.clear();
  } else {
    data_.erase(0, pos_);
  }
  pos_ = 0;
}

// The limit is tested before the payload has arrived, so an oversized message fails on its prefix
// alone. A failure or an incomplete message leaves pos_ where it was.
Result<bool> MessageBuffer::Next(size_t maxSize, MessagePrefix* prefix,
                                 std::span<const char>* payload) {
  if (Buffered() < kPrefixSize) return {false, {}};
  auto [p, err] = ParsePrefix(data_.data() + pos_);
  if (err) return {false, err};
  if (p.length > maxSize) return {false, MessageTooLarge(p.length, maxSize)};
  // At least kPrefixSize bytes are unread here, so the subtraction cannot wrap. With 12 unread and
  // a length of 8, 7 < 8: one byte is still to come.
  if (Buffered() - kPrefixSize < p.length) return {false, {}};
  *prefix = p;
  *payload = std::span<const char>(data_.data() + pos_ + kPrefixSize, p.length);
  pos_ += kPrefixSize + p.length;
  return {true, {}};
}

bool MessageBuffer::HasMessage() const {
  if (Buffered() < kPrefixSize) return false;
  auto [p, err] = ParsePrefix(data_.data() + pos_);
  // A malformed prefix counts as ready, so that the caller goes on to Next and gets the error
  // instead of waiting for more bytes.
  return err || Buffered() - kPrefixSize >= p.length;
}

std::string EncodeTimeout(Duration d) {
  constexpr int64_t kMaxValue = 99999999;
  const int64_t ns = d.Nanoseconds();
  if (ns <= 0) return "0n";
  struct unit {
    int64_t ns;
    char name;
  };
  static constexpr unit kUnits[] = {{1, 'n'},
                                    {1000, 'u'},
                                    {1000000, 'm'},
                                    {1000000000, 'S'},
                                    {60LL * 1000000000, 'M'},
                                    {3600LL * 1000000000, 'H'}};
  for (const unit& u : kUnits) {
    // Rounds up, so the encoded time is not shorter than d. 100000001ns has nine digits, too many
    // for n; in u it is 100000 and a remainder, which gives 100001u.
    const int64_t v = ns / u.ns + (ns % u.ns > 0 ? 1 : 0);
    if (v <= kMaxValue) return std::to_string(v) + u.name;
  }
  return std::to_string(kMaxValue) + "H";
}

Result<Duration> DecodeTimeout(std::string_view value) {
  auto bad = [&] { return Result<Duration>{{}, quelt::Errorf("malformed time-out: %q", value)}; };
  if (value.size() < 2 || value.size() > 9) return bad();
  int64_t unitNs = 0;
  switch (value.back()) {
    case 'H':
      unitNs = 3600LL * 1000000000;
      break;
    case 'M':
      unitNs = 60LL * 1000000000;
      break;
    case 'S':
      unitNs = 1000000000;
      break;
    case 'm':
      unitNs = 1000000;
      break;
    case 'u':
      unitNs = 1000;
      break;
    case 'n':
      unitNs = 1;
      break;
    default:
      return bad();
  }
  int64_t v = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return bad();
    v = v * 10 + (c - '0');
  }
  // Only hours can get here: 2562048H is more than int64 nanoseconds hold and becomes the largest
  // Duration, while 99999999M still fits.
  if (v > std::numeric_limits<int64_t>::max() / unitNs) {
    return {Duration(std::numeric_limits<int64_t>::max()), {}};
  }
  return {Duration(v * unitNs), {}};
}

std::string EncodeGrpcMessage(std::string_view msg) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(msg.size());
  for (char ch : msg) {
    // Unsigned, because a negative char shifted right would index before kHex. A two-byte UTF-8
    // character becomes two %XX groups.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string DecodeGrpcMessage(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  for (size_t i = 0; i < msg.size(); ++i) {
    // Both digits must lie inside msg, so a % among the last two characters is copied as it is:
    // 50%25 becomes 50%, and 100% stays 100%.
    if (msg[i] == '%' && i + 2 < msg.size()) {
      const int hi = hexValue(msg[i + 1]), lo = hexValue(msg[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(msg[i]);
  }
  return out;
}

bool IsGrpcContentType(std::string_view contentType) {
  if (!ascii::HasPrefixFold(contentType, kContentType)) return false;
  if (contentType.size() == kContentType.size()) return true;
  // The next character decides: application/grpc+proto passes, application/grpc-web does not.
  const char next = contentType[kContentType.size()];
  return next == '+' || next == ';';
}

bool IsReservedHeader(std::string_view key) {
  if (!key.empty() && key[0] == ':') return true;
  return key == "content-type" || key == "te" || key.substr(0, 5) == "grpc-";
}

std::string AcceptEncodingValue() {
  std::string out;
  for (const std::string& name : RegisteredCompressors()) {
    if (!out.empty()) out.push_back(',');
    out += name;
  }
  return out;
}

Code ParseStatusCode(std::string_view value) {
  // Nine digits at most keep v within 32 bits. The number is not matched against the named codes:
  // 99 comes back as a Code of value 99.
  if (value.empty() || value.size() > 9) return Code::Unknown;
  uint32_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return Code::Unknown;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return static_cast<Code>(v);
}

Code CodeFromHTTPStatus(int httpStatus) {
  switch (httpStatus) {
    case 400:
      return Code::Internal;
    case 401:
      return Code::Unauthenticated;
    case 403:
      return Code::PermissionDenied;
    case 404:
      return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::Unavailable;
    default:
      return Code::Unknown;
  }
}

}  // namespace quelt::grpc::internal
