#include "grpcutil/grpcsnappy/grpcsnappy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/base/process.h"
#include "platform/snappy/framing.h"

namespace quelt::grpcsnappy {
namespace {

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    if (n == 0) return {0, ErrEOF()};
    return {n, Error()};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringWriter final : public Writer {
 public:
  Result<size_t> Write(std::span<const char> buf) override {
    if (err) return {0, err};
    data.append(buf.data(), buf.size());
    return {buf.size(), Error()};
  }
  std::string data;
  Error err;
};

std::string Text(size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; i++) out += Sprintf("mem,host=h%d used=%di\n", i % 13, i * 31);
  out.resize(n);
  return out;
}

std::string Compress(compressor& c, std::string_view message, size_t step = 4000) {
  StringWriter out;
  auto [w, err] = c.Compress(out);
  EXPECT_FALSE(err);
  for (size_t i = 0; i < message.size(); i += step) {
    EXPECT_FALSE(w->Write(message.substr(i, step)).err);
  }
  EXPECT_FALSE(w->Close());
  return out.data;
}

Result<std::string> Decompress(compressor& c, std::string framed) {
  StringReader in(std::move(framed));
  auto [r, err] = c.Decompress(in);
  EXPECT_FALSE(err);
  std::string out;
  char buf[5000];
  for (;;) {
    auto [n, rerr] = r->Read(buf);
    out.append(buf, n);
    if (rerr) return {out, rerr};
  }
}

TEST(Compressor, RoundTrips) {
  compressor c;
  EXPECT_EQ(c.Name(), "snappy");
  for (size_t size : {0, 1, 100, 65536, 65537, 1 << 20}) {
    SCOPED_TRACE(size);
    const std::string message = Text(size);
    std::string framed = Compress(c, message);
    // The wire form is a framing stream that begins with the stream identifier.
    EXPECT_EQ(framed.substr(0, 10), std::string("\xff\x06\x00\x00sNaPpY", 10));
    auto [out, err] = Decompress(c, framed);
    EXPECT_EQ(err, ErrEOF());
    EXPECT_TRUE(out == message);
  }
  // Some peers send an empty message as zero bytes, without even the stream identifier.
  auto [out, err] = Decompress(c, "");
  EXPECT_EQ(err, ErrEOF());
  EXPECT_EQ(out, "");
}

TEST(Compressor, WriteAfterCloseFails) {
  compressor c;
  StringWriter out;
  auto [w, err] = c.Compress(out);
  ASSERT_FALSE(w->Write(std::string_view("abc")).err);
  EXPECT_FALSE(w->Close());
  auto [n, werr] = w->Write(std::string_view("x"));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(werr.Message(), "snappy: Writer is closed");
  EXPECT_EQ(w->Close().Message(), "snappy: Writer is closed");

  // A destination's error is what Close and every later Write return.
  StringWriter failing;
  failing.err = errors::New("broken pipe");
  auto [w2, err2] = c.Compress(failing);
  ASSERT_FALSE(w2->Write(std::string_view("abc")).err);
  EXPECT_EQ(w2->Close(), failing.err);
  EXPECT_EQ(w2->Write(std::string_view("x")).err, failing.err);
}

TEST(Compressor, CodecsAreReusedAndReset) {
  compressor c;
  // Closed writers go back to the pool; a writer abandoned with buffered input too, and its
  // input does not leak into the next message.
  EXPECT_EQ(Compress(c, "first").size(), 10u + 8 + 5);
  EXPECT_EQ(c.IdleWriters(), 1u);
  {
    StringWriter out;
    auto [w, err] = c.Compress(out);
    EXPECT_EQ(c.IdleWriters(), 0u);
    ASSERT_FALSE(w->Write(std::string_view("abandoned")).err);
  }
  EXPECT_EQ(c.IdleWriters(), 1u);
  std::string framed = Compress(c, "second");
  EXPECT_EQ(Decompress(c, framed).value, "second");
  EXPECT_EQ(c.IdleWriters(), 1u);

  // A reader that reached the end goes back; one that failed does not.
  EXPECT_EQ(c.IdleReaders(), 1u);
  std::string corrupt = framed;
  corrupt.back() ^= 1;
  auto [out, err] = Decompress(c, corrupt);
  EXPECT_TRUE(errors::Is(err, snappy::ErrCorrupt())) << err;
  EXPECT_EQ(c.IdleReaders(), 0u);

  // A reader abandoned in the middle of a message goes back, and starts the next one afresh.
  const std::string big = Text(200000);
  {
    StringReader in(Compress(c, big));
    auto [r, rerr] = c.Decompress(in);
    char buf[10];
    ASSERT_FALSE(r->Read(buf).err);
  }
  EXPECT_EQ(c.IdleReaders(), 1u);
  EXPECT_EQ(Decompress(c, framed).value, "second");
  EXPECT_EQ(c.IdleReaders(), 1u);
}

TEST(Compressor, ConcurrentMessages) {
  compressor c;
  std::atomic<int> failures = 0;
  std::vector<Thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&c, &failures, t] {
      for (int i = 0; i < 100; i++) {
        std::string message = Text(static_cast<size_t>((t * 7919 + i * 104729) % 150000));
        auto [out, err] = Decompress(c, Compress(c, message, 30000));
        if (err != ErrEOF() || out != message) failures++;
      }
    });
  }
  for (Thread& t : threads) t.Join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(c.IdleWriters(), 8u);
  EXPECT_LE(c.IdleReaders(), 8u);
}

}  // namespace
}  // namespace quelt::grpcsnappy
