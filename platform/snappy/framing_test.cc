/*
 * Checks the framing Writer and Reader by round trips, by broken streams built by hand and by
 * sample streams read from files. Text and Noise give repeatable input that compresses well or
 * hardly at all, StringReader and StringWriter act as source and destination with chosen read
 * sizes and failures, and Encode and Decode run whole streams through them. Chunks splits a stream
 * without the Reader, so that the Writer's chunk layout is judged on its own.
 */
#include "platform/snappy/framing.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/fmt.h"
#include "platform/crc32c/crc32c.h"

namespace quelt::snappy {
namespace {

// Compressible lines; the generators in testdata/ make the same.
std::string Text(size_t n) {
  // Whole lines are added until n is reached, then the last is cut, so a shorter text is a prefix
  // of a longer one. The product i * 7919 is int arithmetic: 4 MB takes about 197000 lines and
  // reaches about 1.6 billion, which still fits.
  std::string out;
  for (int i = 0; out.size() < n; i++) {
    out += Sprintf("cpu,host=h%d usage=%d\n", i % 17, i * 7919 % 101);
  }
  out.resize(n);
  return out;
}

// Incompressible bytes; the generators in testdata/ make the same.
std::string Noise(size_t n) {
  std::string out(n, '\0');
  uint64_t x = 1;
  for (char& c : out) {
    // A linear congruential generator modulo 2^64 with a fixed start, so each run gives the same
    // bytes. The top byte is taken because the low bits of such a generator repeat after short
    // periods.
    x = x * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

// Hands out at most step bytes per Read, then ErrEOF with zero bytes (or, with eofWithData, the
// last bytes together with ErrEOF).
class StringReader final : public quelt::Reader {
 public:
  explicit StringReader(std::string data, size_t step = SIZE_MAX, bool eofWithData = false)
      : data_(std::move(data)), step_(step), eofWithData_(eofWithData) {}

  Result<size_t> Read(std::span<char> buf) override {
    // The least of the room in buf, the step and what is left, so pos_ never passes the end of
    // data_.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    // Without eofWithData_ the last bytes come with no error and the end is reported by the Read
    // after them.
    if (pos_ == data_.size() && (n == 0 || eofWithData_)) return {n, ErrEOF()};
    return {n, Error()};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t step_;
  bool eofWithData_;
};

// Keeps what is written; fails every Write once failAfter bytes have been taken.
class StringWriter final : public quelt::Writer {
 public:
  explicit StringWriter(size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}

  Result<size_t> Write(std::span<const char> buf) override {
    writes++;
    // A Write that would pass the limit is refused whole and adds nothing to data, though it still
    // counts in writes.
    if (data.size() + buf.size() > failAfter_) return {0, err};
    data.append(buf.data(), buf.size());
    return {buf.size(), Error()};
  }

  std::string data;
  int writes = 0;
  const Error err = errors::New("disk full");

 private:
  size_t failAfter_;
};

// Runs input through a Writer in pieces of step bytes and returns the finished stream. Empty input
// makes no Write at all, so Close alone produces the output.
std::string Encode(std::string_view input, size_t step = SIZE_MAX) {
  StringWriter out;
  Writer w(out);
  // With the default step the first addition takes i from 0 to SIZE_MAX, which ends the loop after
  // one Write without wrapping.
  for (size_t i = 0; i < input.size(); i += step) {
    auto [n, err] = w.Write(input.substr(i, step));
    EXPECT_EQ(n, std::min(step, input.size() - i));
    EXPECT_FALSE(err) << err;
  }
  EXPECT_FALSE(w.Close());
  return out.data;
}

// Reads r to its end with reads of at most step bytes; the error is the one that ended it
// (ErrEOF at a clean end).
Result<std::string> ReadAll(quelt::Reader& r, size_t step) {
  // The step must not be 0: a Read into an empty buffer returns no bytes and no error, and the
  // loop would not end.
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    auto [n, err] = r.Read(buf);
    // Appended before the error is looked at, because a reader may return its last bytes together
    // with an error.
    out.append(buf.data(), n);
    if (err) return {out, err};
  }
}

// The default step is larger than a block, so blocks are decoded straight into the caller's
// buffer; a step smaller than the block sends them through decoded_.
Result<std::string> Decode(std::string framed, size_t step = 1 << 20, size_t srcStep = SIZE_MAX) {
  StringReader src(std::move(framed), srcStep);
  Reader r(src);
  return ReadAll(r, step);
}

struct Chunk {
  unsigned char type;
  size_t inputSize;  // the bytes of input a data chunk holds
};

// The chunks of a stream, parsed without the Reader under test.
std::vector<Chunk> Chunks(std::string_view s) {
  std::vector<Chunk> chunks;
  while (s.size() >= 4) {
    auto type = static_cast<unsigned char>(s[0]);
    // The three length bytes are little-endian and count the checksum: 68 00 00 is 104, a checksum
    // and 100 bytes.
    size_t len = static_cast<unsigned char>(s[1]) | static_cast<unsigned char>(s[2]) << 8 |
                 static_cast<unsigned char>(s[3]) << 16;
    std::string_view body = s.substr(4, len);
    // Right for a stored chunk, whose body is a checksum and the input itself. For a compressed
    // one the size is read from the start of the block instead.
    size_t input = body.size() >= 4 ? body.size() - 4 : 0;
    if (type == 0x00) {
      EXPECT_TRUE(::snappy::GetUncompressedLength(body.data() + 4, body.size() - 4, &input));
    }
    chunks.push_back({type, input});
    // The min keeps remove_prefix in range when the last chunk is cut short.
    s.remove_prefix(std::min(s.size(), 4 + len));
  }
  // One to three bytes left over are too few for a header and fail the test.
  EXPECT_TRUE(s.empty());
  return chunks;
}

std::string ReadFile(const std::string& name) {
  // QUELT_SNAPPY_TESTDATA is a macro that the build must define as the directory of the samples.
  // Binary mode keeps the bytes from being translated on platforms that do so for text.
  std::ifstream f(std::string(QUELT_SNAPPY_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return {std::istreambuf_iterator<char>(f), {}};
}

const std::string kStreamIdentifier("\xff\x06\x00\x00sNaPpY", 10);

TEST(Framing, TheChunkChecksumIsTheMaskedCRC32C) {
  // Pins the mask itself: a round trip would still pass if the Writer and the Reader changed it
  // together.
  const uint32_t crc = crc32c::Value(std::string_view("a"));
  EXPECT_EQ(MaskedCRC32C(std::string_view("a")), ((crc >> 15) | (crc << 17)) + 0xa282ead8);
}

TEST(Framing, RoundTrips) {
  struct Case {
    std::string name;
    std::string input;
    size_t writeStep;
  };
  // The sizes lie around the block limit of 65536, and the write steps do not divide it, except
  // for the single bytes, so that blocks have to be filled across Writes.
  const Case cases[] = {
      {"empty", "", SIZE_MAX},
      {"one byte", "a", SIZE_MAX},
      {"65535 bytes", Text(65535), SIZE_MAX},
      {"65536 bytes", Text(65536), SIZE_MAX},
      {"65537 bytes", Text(65537), SIZE_MAX},
      {"65537 bytes in single bytes", Text(65537), 1},
      {"3 blocks and 5 bytes", Text(3 * 65536 + 5), SIZE_MAX},
      {"4 MB of text in 70000-byte writes", Text(4 << 20), 70000},
      {"3 MB of noise in 1000-byte writes", Noise(3 << 20), 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string framed = Encode(c.input, c.writeStep);
    ASSERT_EQ(framed.substr(0, 10), kStreamIdentifier);

    // Every block but the last is full, and blocks are stored exactly when they do not shrink.
    std::vector<Chunk> chunks = Chunks(std::string_view(framed).substr(10));
    // The division rounds up: 0 bytes give 0 chunks, 65536 give 1 and 65537 give 2.
    ASSERT_EQ(chunks.size(), (c.input.size() + 65535) / 65536);
    for (size_t i = 0; i < chunks.size(); i++) {
      EXPECT_EQ(chunks[i].inputSize, std::min<size_t>(65536, c.input.size() - i * 65536));
      bool noise = c.name.find("noise") != std::string::npos;
      // Tiny blocks are left out, since text in them need not shrink: for one byte the limit is 1
      // - 0 = 1, so it is stored.
      if (chunks[i].inputSize > 100) {
        EXPECT_EQ(chunks[i].type, noise ? 0x01 : 0x00);
      }
    }

    // 4096 is less than a full block, which is then handed out in parts from decoded_; the other
    // two sizes take a full block at once.
    for (size_t step : {size_t{4096}, size_t{65536}, size_t{1} << 22}) {
      auto [out, err] = Decode(framed, step);
      EXPECT_EQ(err, ErrEOF()) << err;
      EXPECT_TRUE(out == c.input) << "read size " << step;
    }
    // A source that hands out 3 bytes at a time, and one that gives its last bytes with ErrEOF.
    if (c.input.size() < 200000) {
      auto [out, err] = Decode(framed, 1000, 3);
      EXPECT_EQ(err, ErrEOF()) << err;
      EXPECT_TRUE(out == c.input);
    }
    StringReader src(framed, SIZE_MAX, true);
    Reader r(src);
    // The end arrives with the last bytes of a chunk body here, so the Reader must accept the body
    // first and report the end on the next header.
    auto [out, err] = ReadAll(r, 1 << 22);
    EXPECT_EQ(err, ErrEOF()) << err;
    EXPECT_TRUE(out == c.input);
  }
}

TEST(Framing, SmallMessageIsOneWrite) {
  StringWriter out;
  Writer w(out);
  ASSERT_FALSE(w.Write(Text(100)).err);
  ASSERT_FALSE(w.Write(Text(100)).err);
  // 200 bytes are far below a full block, so nothing has gone out yet. Close then sends the
  // identifier and a single chunk with both messages.
  EXPECT_EQ(out.writes, 0);
  ASSERT_FALSE(w.Close());
  EXPECT_EQ(out.writes, 1);
  EXPECT_EQ(Chunks(std::string_view(out.data).substr(10)).size(), 1u);
}

TEST(Framing, DecodesOtherImplementations) {
  struct Case {
    std::string file;
    std::string want;
  };
  const std::string mixed = Text(70000);
  const Case cases[] = {
      {"py_empty.sz", ""},
      {"go_empty.sz", ""},  // zero bytes, no stream identifier
      {"py_one.sz", "a"},
      {"py_text_65536.sz", Text(65536)},
      {"py_text_140000.sz", Text(140000)},
      {"py_noise_1000.sz", Noise(1000)},
      {"py_mixed.sz", Text(3000) + Noise(100) + Text(70000)},
      {"go_unbuffered.sz", Text(70000) + Noise(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string framed = ReadFile(c.file);
    for (size_t step : {size_t{1}, size_t{100}, size_t{1} << 18}) {
      // Single-byte reads are kept to the short samples, where they stay quick.
      if (step == 1 && c.want.size() > 10000) continue;
      auto [out, err] = Decode(framed, step);
      EXPECT_EQ(err, ErrEOF()) << err;
      EXPECT_TRUE(out == c.want) << "read size " << step;
    }
  }
}

TEST(Framing, BadStreams) {
  // In both streams the identifier takes offsets 0 to 9, the chunk type is at 10, the length at 11
  // to 13, the checksum at 14 to 17, and the block starts at 18. The offsets changed below rely on
  // this layout.
  const std::string good = Encode(Text(1000));  // identifier, one compressed chunk
  const std::string stored = Encode(Noise(1000));
  ASSERT_EQ(good[10], '\x00');
  ASSERT_EQ(stored[10], '\x01');
  auto withByte = [](std::string s, size_t i, char c) {
    s[i] = c;
    return s;
  };
  // The body is taken as it is, so a data chunk's checksum has to be part of it. 80000 bytes give
  // the length bytes 80 38 01.
  auto chunk = [](unsigned char type, std::string body) {
    std::string h(4, '\0');
    h[0] = static_cast<char>(type);
    h[1] = static_cast<char>(body.size());
    h[2] = static_cast<char>(body.size() >> 8);
    h[3] = static_cast<char>(body.size() >> 16);
    return h + body;
  };
  // A compressed block that claims 65537 bytes.
  std::string big;
  size_t bigLen = 0;
  big.resize(::snappy::MaxCompressedLength(65537));
  // A run of one letter compresses to far less than a chunk may hold, so the chunk's length passes
  // and only the decoded size it claims is too large.
  std::string bigInput(65537, 'x');
  ::snappy::RawCompress(bigInput.data(), bigInput.size(), big.data(), &bigLen);
  big.resize(bigLen);

  struct Case {
    std::string name;
    std::string stream;
    std::string message;
  };
  // Offset 19 is the second byte of the decoded size. 1000 is stored as e8 07, and e8 7f makes it
  // 104 + 127 * 128 = 16360, which is within the limit, so it is decoding that fails. The body of
  // 65541 bytes fits the Reader's buffer, so the block limit rejects it, while 80000 bytes do not
  // fit. The "abcd" before big takes the checksum's place and is never compared, because the size
  // is refused first.
  const Case cases[] = {
      {"checksum of a compressed chunk", withByte(good, 14, good[14] ^ 1),
       "snappy: corrupt input: checksum mismatch"},
      {"checksum of a stored chunk", withByte(stored, 17, stored[17] ^ 1),
       "snappy: corrupt input: checksum mismatch"},
      {"data of a stored chunk", withByte(stored, 500, stored[500] ^ 1),
       "snappy: corrupt input: checksum mismatch"},
      {"compressed block", withByte(good, 19, '\x7f'), "snappy: corrupt input: undecodable block"},
      {"truncated header", good + std::string("\x00\x10", 2),
       "snappy: corrupt input: truncated chunk"},
      {"truncated body", good.substr(0, good.size() - 1), "snappy: corrupt input: truncated chunk"},
      {"truncated identifier", kStreamIdentifier.substr(0, 7),
       "snappy: corrupt input: truncated chunk"},
      {"no stream identifier", good.substr(10), "snappy: corrupt input: missing stream identifier"},
      {"wrong identifier", withByte(good, 9, 'y'), "snappy: corrupt input: bad stream identifier"},
      {"identifier of a wrong length", kStreamIdentifier + chunk(0xff, "sNaPpYs"),
       "snappy: corrupt input: bad stream identifier"},
      {"reserved unskippable chunk", kStreamIdentifier + chunk(0x02, "abc"),
       "snappy: unsupported input: reserved chunk type 2"},
      {"reserved unskippable chunk 0x7f", kStreamIdentifier + chunk(0x7f, ""),
       "snappy: unsupported input: reserved chunk type 127"},
      {"data chunk without checksum", kStreamIdentifier + chunk(0x00, "abc"),
       "snappy: corrupt input: data chunk too short"},
      {"data chunk too long", kStreamIdentifier + chunk(0x01, std::string(80000, 'a')),
       "snappy: corrupt input: data chunk too long"},
      {"stored block too long", kStreamIdentifier + chunk(0x01, std::string(4 + 65537, 'a')),
       "snappy: corrupt input: block too long"},
      {"compressed block too long", kStreamIdentifier + chunk(0x00, "abcd" + big),
       "snappy: corrupt input: block too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader src(c.stream);
    Reader r(src);
    // The buffer of 131072 bytes has room for a block of 65537, so such a block must be refused
    // for its size and not for lack of space.
    auto [out, err] = ReadAll(r, 1 << 17);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    const Error& kind =
        c.message.find("unsupported") != std::string::npos ? ErrUnsupported() : ErrCorrupt();
    EXPECT_TRUE(errors::Is(err, kind));
    // The error sticks.
    char b;
    // One more read has to give the same error, not go on with the bytes that follow the bad
    // chunk.
    EXPECT_EQ(r.Read({&b, 1}).err, err);
  }
}

TEST(Framing, SkipsPaddingAndSkippableChunks) {
  auto chunk = [](unsigned char type, size_t len) {
    // The body is filler that the Reader must pass over. A length of 300000 needs all three length
    // bytes: e0 93 04.
    std::string s(4 + len, 'z');
    s[0] = static_cast<char>(type);
    s[1] = static_cast<char>(len);
    s[2] = static_cast<char>(len >> 8);
    s[3] = static_cast<char>(len >> 16);
    return s;
  };
  const std::string a = Encode("hello, ");
  const std::string b = Encode("world");
  // A skippable chunk far larger than a data chunk, and a second stream after the first.
  std::string stream = a + chunk(0xfe, 0) + chunk(0x80, 300000) + chunk(0xfd, 5) + b;
  // Reads of 3 bytes split the first message into 3, 3 and 1, as a Read does not join bytes of two
  // chunks. The second identifier comes in mid-stream and must be accepted.
  auto [out, err] = Decode(stream, 3);
  EXPECT_EQ(err, ErrEOF()) << err;
  EXPECT_EQ(out, "hello, world");
}

TEST(Framing, EmptyInputIsEmptyStream) {
  StringReader src("");
  Reader r(src);
  char buf[16];
  auto [n, err] = r.Read(buf);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err, ErrEOF());
  // The end of the stream sticks like any other error.
  EXPECT_EQ(r.Read(buf).err, ErrEOF());
  // A zero-byte read reads nothing from the source and does not fail.
  StringReader src2(Encode("abc"));
  Reader r2(src2);
  // The stream has data, so returning 0 without an error shows that an empty buffer is not taken
  // for the end.
  auto [n2, err2] = r2.Read(std::span<char>());
  EXPECT_EQ(n2, 0u);
  EXPECT_FALSE(err2);
  // The empty stream that we write is the stream identifier alone, with or without empty Writes.
  EXPECT_EQ(Encode(""), kStreamIdentifier);
  StringWriter out;
  Writer w(out);
  // An empty Write leaves nothing buffered, so Close finds nothing to flush and adds just the
  // identifier.
  auto [wn, werr] = w.Write(std::span<const char>());
  EXPECT_EQ(wn, 0u);
  EXPECT_FALSE(werr);
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(out.data, kStreamIdentifier);
}

TEST(Framing, WriterCloseAndReset) {
  StringWriter out;
  Writer w(out);
  ASSERT_FALSE(w.Write(std::string_view("abc")).err);
  EXPECT_FALSE(w.Close());
  auto [n, err] = w.Write(std::string_view("more"));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err, ErrWriterClosed());
  EXPECT_EQ(err.Message(), "snappy: Writer is closed");
  // Flush has nothing buffered here and still reports that the writer is closed, because the error
  // is checked first.
  EXPECT_EQ(w.Flush(), ErrWriterClosed());
  EXPECT_EQ(w.Close(), ErrWriterClosed());
  EXPECT_EQ(Decode(out.data).value, "abc");

  // Reset starts a new stream, with its own identifier, into another destination.
  StringWriter out2;
  // Reset has to clear the closed state as well, or the Write below would fail.
  w.Reset(out2);
  ASSERT_FALSE(w.Write(std::string_view("def")).err);
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(out2.data.substr(0, 10), kStreamIdentifier);
  EXPECT_EQ(Decode(out2.data).value, "def");
}

TEST(Framing, DestinationErrorSticks) {
  struct Case {
    std::string name;
    size_t failAfter;
    std::string input;
    size_t step;
    size_t wantTaken;  // by the Writes before one fails
  };
  // A full stored block takes 8 + 65536 bytes, and 65554 with the identifier, so a limit of 66000
  // lets one through and refuses the next. In steps of 50000 the second Write sends the first
  // block and buffers 34464 bytes; the third fills the buffer, fails and reports 0, which leaves
  // 100000. The single large Write reports the one block that went out, 65536.
  const Case cases[] = {
      // The whole message goes out in Close.
      {"small message", 0, "abc", SIZE_MAX, 3},
      // The first full block is written by the Write that fills the buffer.
      {"second block", 66000, Noise(200000), 50000, 100000},
      // Whole blocks written straight from a large Write.
      {"direct blocks", 66000, Noise(200000), SIZE_MAX, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out(c.failAfter);
    Writer w(out);
    size_t taken = 0;
    Error first;
    for (size_t i = 0; i < c.input.size() && !first; i += c.step) {
      auto [n, err] = w.Write(std::string_view(c.input).substr(i, c.step));
      taken += n;
      first = err;
    }
    // Input that fits the buffer meets the destination only in Close, so the error may first show
    // up here.
    if (!first) first = w.Close();
    EXPECT_EQ(first, out.err);
    EXPECT_EQ(taken, c.wantTaken);
    // The Writer must answer from its kept error, even for a byte that would merely be buffered.
    EXPECT_EQ(w.Write(std::string_view("x")).err, out.err);
    EXPECT_EQ(w.Close(), out.err);
  }
}

TEST(Framing, SourceErrorPassesThrough) {
  class FailingReader final : public quelt::Reader {
   public:
    Result<size_t> Read(std::span<char>) override { return {0, err}; }
    const Error err = errors::New("connection reset");
  };
  FailingReader src;
  Reader r(src);
  char buf[10];
  // The source's own error comes back unchanged, not wrapped as corrupt input, and the second Read
  // returns the kept one.
  EXPECT_EQ(r.Read(buf).err, src.err);
  EXPECT_EQ(r.Read(buf).err, src.err);

  // Reset clears the error and the decoded bytes not yet read.
  StringReader good(Encode("abcdef"));
  r.Reset(good);
  // Two of six decoded bytes are taken, which leaves "cdef" in the Reader. If the next Reset kept
  // them, the last result would begin with them instead of being "xyz".
  auto [n, err] = r.Read({buf, 2});
  EXPECT_FALSE(err);
  EXPECT_EQ(std::string(buf, n), "ab");
  StringReader next(Encode("xyz"));
  r.Reset(next);
  auto [out, err2] = ReadAll(r, 10);
  EXPECT_EQ(err2, ErrEOF());
  EXPECT_EQ(out, "xyz");
}

}  // namespace
}  // namespace quelt::snappy
