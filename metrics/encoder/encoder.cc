/*
 * Turns typed dynamic values into MessagePack bytes in an encoder's own buffer and recycles the
 * encoders. NewEncoder looks in the calling thread's cache, then in the shared pool, then
 * allocates, and resets whatever it got. ReuseEncoder goes the other way and leaves the encoder
 * without a packer, the state on which the writers, Bytes and Len panic. The writers check lengths
 * and zone offsets before their first byte, so a refused value leaves the buffer as it was.
 */
#include "metrics/encoder/encoder.h"

#include <bit>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/fmt.h"

namespace quelt::encoder {

namespace {

// Bounds on what the pool keeps: encoders beyond kMaxPooled are freed, and a buffer that held
// more than kMaxPooledBytes is replaced so that one large encoding does not pin its memory.
constexpr size_t kMaxPooled = 64;
constexpr size_t kMaxPooledBytes = 64 * 1024;
constexpr size_t kMaxLength = std::numeric_limits<uint32_t>::max();

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Encoder>> free;  // guarded by mu
};

Pool& pool() {
  // Allocated once and never deleted, so threads that still run during process exit do not meet a
  // destroyed mutex.
  static Pool* p = new Pool();
  return *p;
}

// Each thread keeps the last encoders it handed back, so that the common take-and-return on
// one thread does not contend for the pool's mutex. Two, because a point's encoding holds two
// at once (its own and its fields').
constexpr size_t kLocalSlots = 2;

struct LocalCache {
  std::unique_ptr<Encoder> slots[kLocalSlots];
  size_t n = 0;
};

LocalCache& localCache() {
  thread_local LocalCache cache;
  return cache;
}

// Fills from the last byte backwards, taking the low eight bits each time: 19800 (0x4d58) in 4
// bytes gives 00 00 4d 58.
void putBigEndian(char* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) {
    out[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

Error tooLong(std::string_view what, size_t n) {
  return Errorf("msgpack: %s of length %d is too long", what, n);
}

}  // namespace

msgpack::packer<msgpack::sbuffer>& Encoder::packer() {
  if (!packer_) Panic("Illegal use of an uninitialised encoder.");
  return *packer_;
}

Error Encoder::EncodeValue(const Any& value) {
  auto& p = packer();
  switch (value.kind()) {
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kDuration:
      // The pack_fix_ calls write the full width whatever the value. The plain pack_int64 would
      // shrink 1 to a single byte and lose the type.
      p.pack_fix_int64(value.Int64());
      return Error();
    case Kind::kInt8:
      p.pack_fix_int8(static_cast<int8_t>(value.Int64()));
      return Error();
    case Kind::kInt16:
      p.pack_fix_int16(static_cast<int16_t>(value.Int64()));
      return Error();
    case Kind::kInt32:
      p.pack_fix_int32(static_cast<int32_t>(value.Int64()));
      return Error();
    case Kind::kUint:
    case Kind::kUint64:
      p.pack_fix_uint64(value.Uint64());
      return Error();
    case Kind::kUint8:
      p.pack_fix_uint8(static_cast<uint8_t>(value.Uint64()));
      return Error();
    case Kind::kUint16:
      p.pack_fix_uint16(static_cast<uint16_t>(value.Uint64()));
      return Error();
    case Kind::kUint32:
      p.pack_fix_uint32(static_cast<uint32_t>(value.Uint64()));
      return Error();
    case Kind::kBool:
      if (value.Bool()) {
        p.pack_true();
      } else {
        p.pack_false();
      }
      return Error();
    // Written by hand: msgpack-cxx packs a float of integral value (3.0, -0.0) as an integer,
    // which loses its type on the wire and the sign of a negative zero.
    case Kind::kFloat64: {
      char buf[9] = {'\xcb'};
      putBigEndian(buf + 1, std::bit_cast<uint64_t>(value.Float64()), 8);
      // Going past the packer is possible because it keeps no bytes back: both append to the same
      // buffer_, so the order of values holds.
      buffer_.write(buf, sizeof buf);
      return Error();
    }
    case Kind::kFloat32: {
      char buf[5] = {'\xca'};
      putBigEndian(buf + 1, std::bit_cast<uint32_t>(value.Float32()), 4);
      buffer_.write(buf, sizeof buf);
      return Error();
    }
    case Kind::kString:
      return EncodeString(value.Str());
    case Kind::kBytes:
      return EncodeBytes(value.Str());
    case Kind::kTime:
      return EncodeTime(value.TimeValue());
    case Kind::kNull:
      p.pack_nil();
      return Error();
    case Kind::kError:
    case Kind::kObject:
      break;
  }
  return Errorf("msgpack: cannot encode a value of type %T", value);
}

Error Encoder::encodeSize(size_t n, bool map) {
  auto& p = packer();
  // Must come before the casts below, which would turn a size of 2^32 into a header for 0
  // elements.
  if (n > kMaxLength) return tooLong(map ? "map" : "array", n);
  if (map) {
    p.pack_map(static_cast<uint32_t>(n));
  } else {
    p.pack_array(static_cast<uint32_t>(n));
  }
  return Error();
}

Error Encoder::EncodeArrayHeader(size_t n) { return encodeSize(n, false); }

Error Encoder::EncodeMapHeader(size_t n) { return encodeSize(n, true); }

Error Encoder::EncodeString(std::string_view text) {
  auto& p = packer();
  if (text.size() > kMaxLength) return tooLong("string", text.size());
  const auto n = static_cast<uint32_t>(text.size());
  p.pack_str(n);
  p.pack_str_body(text.data(), n);
  return Error();
}

Error Encoder::EncodeBytes(std::string_view bytes) {
  auto& p = packer();
  if (bytes.size() > kMaxLength) return tooLong("byte string", bytes.size());
  const auto n = static_cast<uint32_t>(bytes.size());
  p.pack_bin(n);
  p.pack_bin_body(bytes.data(), n);
  return Error();
}

Error Encoder::EncodeTime(const Time& t) {
  auto& p = packer();
  const int offset = t.ZoneOf().offset;
  if (offset < -kMaxZoneOffset || offset > kMaxZoneOffset) {
    return Errorf("msgpack: time zone offset %d out of range", offset);
  }
  char body[16];
  putBigEndian(body, static_cast<uint64_t>(t.Unix()), 8);
  putBigEndian(body + 8, static_cast<uint32_t>(t.Nanosecond()), 4);
  // The unsigned cast keeps the two's complement bits of a negative offset: -12600 is written as
  // ff ff ce c8.
  putBigEndian(body + 12, static_cast<uint32_t>(offset), 4);
  p.pack_ext(sizeof body, kTimeExtType);
  p.pack_ext_body(body, sizeof body);
  return Error();
}

std::string Encoder::Bytes() const {
  if (!packer_) Panic("Illegal use of an uninitialised encoder.");
  return std::string(buffer_.data(), buffer_.size());
}

size_t Encoder::Len() const {
  if (!packer_) Panic("Illegal use of an uninitialised encoder.");
  return buffer_.size();
}

void Encoder::Reset() {
  buffer_.clear();
  // The packer holds a reference to buffer_, so it is tied to this object's address. Encoders
  // therefore change hands by unique_ptr and are not copied.
  packer_.emplace(buffer_);
}

std::unique_ptr<Encoder> NewEncoder() {
  std::unique_ptr<Encoder> e;
  if (LocalCache& local = localCache(); local.n > 0) {
    // The slots work as a stack: with n at 2 this takes slots[1] and leaves n at 1, so the slots
    // below n are the filled ones.
    e = std::move(local.slots[--local.n]);
  } else {
    Pool& p = pool();
    // The lock covers just the pop; allocating and resetting happen after it is released.
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      e = std::move(p.free.back());
      p.free.pop_back();
    }
  }
  if (!e) e = std::make_unique<Encoder>();
  e->Reset();
  return e;
}

void ReuseEncoder(std::unique_ptr<Encoder> encoder) {
  if (!encoder) return;
  encoder->packer_.reset();
  if (encoder->buffer_.size() > kMaxPooledBytes) {
    // A fresh sbuffer releases the old memory, which clear() would keep. A buffer of exactly 65536
    // bytes still takes the other branch.
    encoder->buffer_ = msgpack::sbuffer();
  } else {
    encoder->buffer_.clear();
  }
  if (LocalCache& local = localCache(); local.n < kLocalSlots) {
    local.slots[local.n++] = std::move(encoder);
    return;
  }
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  // With 64 encoders already pooled the move is skipped, and the parameter's destructor frees the
  // encoder after the lock is gone.
  if (p.free.size() < kMaxPooled) p.free.push_back(std::move(encoder));
}

}  // namespace quelt::encoder
