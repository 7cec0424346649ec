/*
 * Converts 128-bit identifiers between bytes, text, time and database values, and generates new
 * ones. Text decoding goes through parse, whether it starts in UnmarshalText or Scan, and the
 * target is written only once the checks have passed. Generation goes from New to a Generator,
 * which under its mutex reads the clock and asks monotonicEntropy for ten bytes. That state either
 * steps its previous entropy or reads fresh bytes through a bufferedReader, so it relies on the
 * Generator to serialise the calls.
 */
#include "ulid/ulid.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/base/context.h"
#include "platform/base/strconv.h"

namespace quelt::ulid {
namespace {

constexpr char kEncoding[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr uint8_t kInvalid = 255;

// Inverts kEncoding at compile time. Each letter is entered in both cases, so 'J' and 'j' both
// give 18; I, L, O and U are not in the alphabet and keep kInvalid, which no digit value (0 to 31)
// can equal.
constexpr std::array<uint8_t, 256> makeDec() {
  std::array<uint8_t, 256> dec{};
  for (auto& d : dec) d = kInvalid;
  for (uint8_t v = 0; v < 32; ++v) {
    const char c = kEncoding[v];
    dec[static_cast<uint8_t>(c)] = v;
    if (c >= 'A' && c <= 'Z') dec[static_cast<uint8_t>(c - 'A' + 'a')] = v;
  }
  return dec;
}

constexpr std::array<uint8_t, 256> dec = makeDec();

constexpr size_t kEncodedSize = 26;
constexpr size_t kEntropyOffset = 6;

// The text form is the 128 bits preceded by two zero bits, cut into 26 digits of 5 bits; bit j
// of that 130-bit string (from the most significant) is bit j - 2 of the data.
bool dataBit(const std::array<uint8_t, 16>& data, size_t j) {
  // The padding bits must be handled before the subtraction, since j is unsigned and would wrap.
  if (j < 2) return false;
  j -= 2;
  return (data[j / 8] >> (7 - j % 8)) & 1;
}

// Reads until dst is full, as Go's io.ReadFull: ErrEOF when nothing was read,
// ErrUnexpectedEOF when the source ended part way.
quelt::Error readFull(Reader& r, std::span<char> dst) {
  size_t n = 0;
  while (n < dst.size()) {
    auto [got, err] = r.Read(dst.subspan(n));
    n += got;
    // Tested before err, so an error that arrives together with the last needed byte is dropped
    // and the read counts as complete.
    if (n == dst.size()) break;
    if (err) {
      if (err == ErrEOF() && n > 0) return ErrUnexpectedEOF();
      return err;
    }
  }
  return {};
}

// A pseudo-random generator seen as a byte stream.
class prngReader final : public Reader {
 public:
  explicit prngReader(prng& rng) : rng_(rng) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t i = 0;
    while (i < buf.size()) {
      // Each value yields eight bytes, lowest first. What is left of the last value is discarded:
      // a 10-byte read would draw two values and drop six bytes.
      uint64_t v = rng_();
      for (int k = 0; k < 8 && i < buf.size(); ++k, ++i) {
        buf[i] = static_cast<char>(v & 0xff);
        v >>= 8;
      }
    }
    return {buf.size(), {}};
  }

 private:
  prng& rng_;
};

std::shared_ptr<Reader> withReadBuffer(std::shared_ptr<Reader> source) {
  // A source that already buffers enough is used directly, which avoids copying through two
  // buffers; a smaller one is wrapped like any other reader.
  if (auto* b = dynamic_cast<bufferedReader*>(source.get());
      b && b->Size() >= monotonicEntropy::kReadBufferSize) {
    return source;
  }
  return std::make_shared<bufferedReader>(std::move(source), monotonicEntropy::kReadBufferSize);
}

}  // namespace

// Error

std::string Error::Message() const {
  switch (code_) {
    case kErrDataSize:
      return "bad data size when unmarshaling";
    case kErrInvalidCharacters:
      return "bad data characters when unmarshaling";
    case kErrOverflow:
      return "overflow when unmarshaling";
    case kErrMonotonicOverflow:
      return "monotonic entropy overflow";
    case kErrScanValue:
      return "source value must be a string or byte slice";
    default:
      return "unknown error code [" + strconv::FormatInt(code_) + "]";
  }
}

bool Error::Is(const quelt::Error& target) const {
  // The cast gives null for another error type, so only the same type with an equal code matches.
  auto* t = dynamic_cast<const Error*>(target.Impl());
  return t != nullptr && t->code_ == code_;
}

std::string Error::TypeName() const { return "ulid.Error"; }

quelt::Error ErrorOf(int code) { return errors::Make<Error>(code); }

// ULID

std::string ULID::String() const { return MarshalText(); }

std::string ULID::MarshalText() const {
  std::string out(kEncodedSize, '0');
  for (size_t d = 0; d < kEncodedSize; ++d) {
    unsigned v = 0;
    // Collects five bits, most significant first. With 16 bytes of 0xff the first digit is 00111,
    // '7', and the others are 11111, 'Z'.
    for (size_t b = 0; b < 5; ++b) v = (v << 1) | (dataBit(data_, d * 5 + b) ? 1 : 0);
    out[d] = kEncoding[v];
  }
  return out;
}

quelt::Error ULID::UnmarshalText(std::string_view text) { return parse(text, *this); }

std::vector<uint8_t> ULID::MarshalBinary() const { return Bytes(); }

quelt::Error ULID::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != data_.size()) return ErrorOf(kErrDataSize);
  std::copy(data.begin(), data.end(), data_.begin());
  return {};
}

std::vector<uint8_t> ULID::Bytes() const { return {data_.begin(), data_.end()}; }

std::vector<uint8_t> ULID::Entropy() const { return {data_.begin() + kEntropyOffset, data_.end()}; }

quelt::Time ULID::Time() const {
  uint64_t ms = 0;
  // Rebuilds the big-endian count: bytes 4 and 5 of 0x05 and 0xdc give 1500 ms, which becomes 1
  // second and 500000000 nanoseconds.
  for (size_t i = 0; i < kEntropyOffset; ++i) ms = (ms << 8) | data_[i];
  return quelt::Time::Unix(static_cast<int64_t>(ms / 1000),
                           static_cast<int64_t>(ms % 1000) * 1000000)
      .Local();
}

quelt::Error ULID::Scan(const Any& value) {
  switch (value.kind()) {
    case Kind::kNull:
      return {};
    // The kind decides the format, not the length: the 26 characters of a text passed as a byte
    // string fail with kErrDataSize.
    case Kind::kBytes: {
      const std::string& s = value.Str();
      return UnmarshalBinary(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
    case Kind::kString:
      return parse(value.Str(), *this);
    default:
      return ErrorOf(kErrScanValue);
  }
}

Any ULID::Value() const {
  // Wrapped as Bytes so that Scan takes the binary branch when the value is read back.
  return Any(quelt::Bytes{std::string(reinterpret_cast<const char*>(data_.data()), data_.size())});
}

quelt::Error parse(std::string_view v, ULID& id) {
  if (v.size() != kEncodedSize) return ErrorOf(kErrDataSize);
  for (char c : v) {
    if (dec[static_cast<uint8_t>(c)] == kInvalid) return ErrorOf(kErrInvalidCharacters);
  }
  // The alphabet check has passed, so the character is a digit or a letter, and letters compare
  // above '7' too. A first digit over 7 would need the two padding bits, giving more than 128
  // bits.
  if (v[0] > '7') return ErrorOf(kErrOverflow);
  // Decoding fills a local array; id is assigned only at the end.
  std::array<uint8_t, 16> data{};
  for (size_t d = 0; d < kEncodedSize; ++d) {
    const uint8_t value = dec[static_cast<uint8_t>(v[d])];
    for (size_t b = 0; b < 5; ++b) {
      const size_t j = d * 5 + b;
      // Skips zero bits and the two padding bits, for which j - 2 would wrap. For digit 1, bit 0,
      // j is 5, so data bit 3 is set: mask 0x10 of byte 0.
      if (j < 2 || !((value >> (4 - b)) & 1)) continue;
      data[(j - 2) / 8] |= static_cast<uint8_t>(1u << (7 - (j - 2) % 8));
    }
  }
  id = ULID(data);
  return {};
}

uint64_t timestamp(const quelt::Time& t) {
  return static_cast<uint64_t>(t.Unix()) * 1000 + static_cast<uint64_t>(t.Nanosecond()) / 1000000;
}

// uint80

void uint80::SetBytes(std::span<const uint8_t, 10> b) {
  Hi = static_cast<uint16_t>(b[0] << 8 | b[1]);
  Lo = 0;
  for (size_t i = 2; i < 10; ++i) Lo = (Lo << 8) | b[i];
}

void uint80::AppendTo(std::span<uint8_t, 10> b) const {
  b[0] = static_cast<uint8_t>(Hi >> 8);
  b[1] = static_cast<uint8_t>(Hi);
  for (size_t i = 0; i < 8; ++i) b[2 + i] = static_cast<uint8_t>(Lo >> (56 - 8 * i));
}

bool uint80::Add(uint64_t n) {
  const uint64_t lo = Lo + n;
  // An unsigned sum is smaller than its operand exactly when it wrapped. Hi 7 and Lo 2^64 - 2 plus
  // 3 give Lo 1 and a carry, so Hi becomes 8.
  const bool carry = lo < Lo;
  Lo = lo;
  if (!carry) return false;
  ++Hi;
  // After the increment Hi is 0 only if it was 0xffff, which means the carry left the 80 bits.
  return Hi == 0;
}

// bufferedReader

bufferedReader::bufferedReader(std::shared_ptr<Reader> source, size_t size)
    : source_(std::move(source)), buf_(size) {}

Result<size_t> bufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return {0, {}};
  if (begin_ == end_) {
    // The stored error is reported once and cleared, so a later read tries the source again.
    if (err_) return {0, std::exchange(err_, quelt::Error())};
    if (buf.size() >= buf_.size()) return source_->Read(buf);
    begin_ = end_ = 0;
    auto [n, err] = source_->Read(buf_);
    if (n == 0) return {0, err};
    // Bytes that came with an error are handed out first, the error after them.
    end_ = n;
    err_ = err;
  }
  const size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.data() + begin_, n);
  begin_ += n;
  return {n, {}};
}

// monotonicEntropy

monotonicEntropy::monotonicEntropy(std::shared_ptr<Reader> source)
    : reader(withReadBuffer(std::move(source))) {}

monotonicEntropy::monotonicEntropy(uint64_t seed)
    : rng(std::make_unique<prng>(seed)),
      reader(withReadBuffer(std::make_shared<prngReader>(*rng))) {}

quelt::Error monotonicEntropy::MonotonicRead(uint64_t ms, std::span<uint8_t, 10> dst) {
  // Zero entropy stands for no previous read, so a new state reads fresh bytes even when ms is 0,
  // its initial value.
  if (!entropy.IsZero() && this->ms == ms) {
    quelt::Error err = increment();
    entropy.AppendTo(dst);
    return err;
  }
  if (quelt::Error err =
          readFull(*reader, std::span<char>(reinterpret_cast<char*>(dst.data()), dst.size()))) {
    return err;
  }
  // The state changes only after a complete read; a failed one keeps the previous millisecond and
  // entropy, though dst may be partly written.
  this->ms = ms;
  entropy.SetBytes(dst);
  return {};
}

quelt::Error monotonicEntropy::increment() {
  auto [inc, err] = random();
  // A failed draw leaves entropy as it was, whereas an overflow below has already wrapped it.
  if (err) return err;
  if (entropy.Add(inc)) return ErrorOf(kErrMonotonicOverflow);
  return {};
}

Result<uint64_t> monotonicEntropy::random() {
  constexpr uint64_t kMax = 0xFFFFFFFF;
  if (rng) {
    // Both bounds are inclusive, so the draw is 0 to 2^32 - 2 and the step 1 to 2^32 - 1.
    std::uniform_int_distribution<uint64_t> step(0, kMax - 1);
    return {1 + step(*rng), {}};
  }
  for (;;) {
    if (quelt::Error err = readFull(*reader, std::span<char>(rand.data(), 4))) return {0, err};
    uint64_t r = 0;
    for (int i = 3; i >= 0; --i) r = (r << 8) | static_cast<uint8_t>(rand[i]);
    // Rejects 0 and kMax and draws four new bytes. Accepting kMax would give a step of 2^32, above
    // the limit; the steps from this branch are 2 to 2^32 - 1.
    if (r != 0 && r != kMax) return {r + 1, {}};
  }
}

// Generator

Generator::Generator(Clock& clock, std::unique_ptr<monotonicEntropy> source)
    : clock_(clock), randSrc(std::move(source)) {}

Result<ULID> Generator::generateULID() {
  // Taken before the clock is read, so that the time and the entropy step belong to the same turn
  // and threads cannot swap them.
  std::lock_guard<std::mutex> lock(randM);
  std::array<uint8_t, 16> data{};
  const uint64_t ms = timestamp(clock_.Now());
  for (size_t i = 0; i < kEntropyOffset; ++i) {
    // Stores the low 48 bits of ms, highest byte first, so that byte order is time order.
    data[i] = static_cast<uint8_t>(ms >> (8 * (kEntropyOffset - 1 - i)));
  }
  if (quelt::Error err =
          randSrc->MonotonicRead(ms, std::span<uint8_t, 10>(data.data() + kEntropyOffset, 10))) {
    return {ULID(), err};
  }
  return {ULID(data), {}};
}

Result<ULID> Generator::New() {
  constexpr int kRetries = 100;
  auto result = generateULID();
  for (int i = 0; i < kRetries && result.err; ++i) {
    (void)clock_.Sleep(Background(), kMillisecond);
    result = generateULID();
  }
  return result;
}

Generator& processGenerator() {
  // The static is initialised once even if threads race here, and the object is never deleted, so
  // code running at program exit can still use it.
  static Generator* const g = new Generator(
      RealClock(),
      std::make_unique<monotonicEntropy>(static_cast<uint64_t>(Time::Now().UnixNano())));
  return *g;
}

Result<ULID> New() { return processGenerator().New(); }

}  // namespace quelt::ulid
