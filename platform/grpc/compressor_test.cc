/*
 * Tests the gzip codec and the registry through the public functions only. Two helpers run a whole
 * message through a codec: one collects the compressed bytes in a string, the other feeds them
 * back in small pieces so that the reader has to resume in the middle of a header, body or
 * trailer. The registry is shared by the whole process, so what one test registers is still there
 * for the next.
 */
#include "platform/grpc/compressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/base/io.h"

namespace quelt::grpc {
namespace {

class stringWriter final : public Writer {
 public:
  Result<size_t> Write(std::span<const char> buf) override {
    data.append(buf.data(), buf.size());
    return {buf.size(), {}};
  }
  std::string data;
};

// Hands out its bytes a few at a time, as a network would.
class trickleReader final : public Reader {
 public:
  explicit trickleReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The end is reported by a read of its own with no bytes, never along with the last data.
    if (pos_ == data_.size()) return {0, ErrEOF()};
    // With at most 7 bytes a read, the 10-byte gzip header already takes two reads.
    const size_t n = std::min({buf.size(), data_.size() - pos_, size_t{7}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::string compress(Compressor& c, const std::string& in) {
  stringWriter out;
  auto [w, err] = c.Compress(out);
  EXPECT_FALSE(err);
  EXPECT_FALSE(w->Write(in).err);
  EXPECT_FALSE(w->Close());
  return out.data;
}

// Returns what was decoded before a failure along with the error, since bytes are appended before
// the error is looked at.
Result<std::string> decompress(Compressor& c, std::string in) {
  trickleReader src(std::move(in));
  auto [r, err] = c.Decompress(src);
  if (err) return {"", err};
  std::string out;
  char buf[1000];
  for (;;) {
    auto [n, rerr] = r->Read(buf);
    out.append(buf, n);
    if (rerr == ErrEOF()) return {out, {}};
    if (rerr) return {out, rerr};
  }
}

TEST(CompressorTest, GzipIsRegisteredFromTheStart) {
  auto names = RegisteredCompressors();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ("gzip", names[0]);
  ASSERT_TRUE(GetCompressor("gzip"));
  EXPECT_EQ("gzip", GetCompressor("gzip")->Name());
  EXPECT_FALSE(GetCompressor("lz4"));
}

TEST(CompressorTest, GzipRoundTrips) {
  auto gzip = GetCompressor("gzip");
  std::string big;
  // 251 is prime, so the values run through 0 to 250 in a scattered order (0, 138, 25, ...) and
  // repeat every 251 bytes.
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>((i * 7919) % 251));
  // The empty string checks that a message without data still makes a complete gzip member; the
  // two large inputs need many reads through the 1000-byte buffer.
  for (const std::string& in : {std::string(), std::string("a"), std::string(70000, 'q'), big}) {
    SCOPED_TRACE(in.size());
    auto [out, err] = decompress(*gzip, compress(*gzip, in));
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(in, out);
  }
}

TEST(CompressorTest, GzipReadsOtherEncodersAndRefusesDamage) {
  // The length is passed explicitly because the data contains zero bytes; without it the string
  // would end after three.
  auto gzip = GetCompressor("gzip");
  // printf 'hello, gzip\n' | gzip -9 -n
  const std::string made(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c"
      "\xe0\x02\x00\x86\x1f\x82\xa4\x0c\x00\x00\x00",
      32);
  auto [out, err] = decompress(*gzip, made);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ("hello, gzip\n", out);

  // Twenty bytes stop before the 8-byte trailer that starts at offset 24, so the source ends
  // inside a member.
  EXPECT_EQ(ErrUnexpectedEOF(), decompress(*gzip, made.substr(0, 20)).err);
  std::string damaged = made;
  damaged[25] ^= 1;  // the CRC
  EXPECT_TRUE(decompress(*gzip, damaged).err);
  EXPECT_TRUE(decompress(*gzip, "not gzip at all").err);
}

TEST(CompressorTest, WritingAfterCloseFails) {
  stringWriter out;
  auto [w, err] = GetCompressor("gzip")->Compress(out);
  ASSERT_FALSE(err);
  ASSERT_FALSE(w->Close());
  EXPECT_TRUE(w->Write(std::string_view("late")).err);
}

class named final : public Compressor {
 public:
  explicit named(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  // The registry test compares pointers only and never runs the codec, so empty results are
  // enough.
  Result<std::unique_ptr<WriteCloser>> Compress(Writer&) override { return {}; }
  Result<std::unique_ptr<Reader>> Decompress(Reader&) override { return {}; }

 private:
  std::string name_;
};

TEST(CompressorTest, RegisteringANameAgainReplacesIt) {
  auto first = std::make_shared<named>("test-codec");
  auto second = std::make_shared<named>("test-codec");
  RegisterCompressor(first);
  RegisterCompressor(second);
  // Compares the pointers, as both codecs have the same name.
  EXPECT_EQ(second, GetCompressor("test-codec"));
  auto names = RegisteredCompressors();
  EXPECT_EQ(1, std::count(names.begin(), names.end(), "test-codec"));
}

}  // namespace
}  // namespace quelt::grpc
