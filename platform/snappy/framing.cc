/*
 * Encodes and decodes the framing format on top of the snappy library's raw block calls. On the
 * way out, bytes gather in ibuf_ or come straight from the caller, and writeChunks cuts them into
 * blocks, builds each in obuf_ behind its header and checksum, and sends it in one Write. On the
 * way in, Read takes a chunk header, checks the length, and decodes the body into the caller's
 * buffer or into decoded_, from which later Reads are served. Both classes keep their first error
 * in err_ until Reset; for the Reader that includes a clean end of the source.
 */
#include "platform/snappy/framing.h"

#include <snappy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/fmt.h"
#include "platform/crc32c/crc32c.h"

namespace quelt::snappy {
namespace {

constexpr std::string_view kStreamIdentifier("\xff\x06\x00\x00sNaPpY", 10);
constexpr std::string_view kMagicBody("sNaPpY");
constexpr unsigned char kChunkCompressed = 0x00;
constexpr unsigned char kChunkUncompressed = 0x01;
constexpr unsigned char kChunkStreamIdentifier = 0xff;
constexpr size_t kChecksumSize = 4;
constexpr size_t kChunkHeaderSize = 4;
// Where a chunk's header starts in the writer's output buffer, and where its block starts.
constexpr size_t kObufChunkStart = kStreamIdentifier.size();
// A 10-byte identifier, a 4-byte header and a 4-byte checksum put the block at offset 18. The
// identifier stays in the buffer for good; a chunk that does not need it is sent from offset 10.
constexpr size_t kObufBlockStart = kObufChunkStart + kChunkHeaderSize + kChecksumSize;
// Readers give up on a source whose reads keep returning nothing.
constexpr int kMaxEmptyReads = 100;

// The larger of two bounds, because a block can also be stored as it is. The buffers of both
// classes are sized from it.
size_t maxEncodedBlockSize() {
  static const size_t n = std::max(::snappy::MaxCompressedLength(kMaxBlockSize), kMaxBlockSize);
  return n;
}

// The shifts fix the byte order as little-endian on any host: 0x6801 becomes 01 68 00 00.
void putUint32(char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (8 * i));
}

uint32_t getUint32(const char* p) {
  uint32_t v = 0;
  // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended.
  for (int i = 0; i < 4; i++) v |= uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

Error corrupt(std::string_view detail) { return Errorf("%w: %s", ErrCorrupt(), detail); }

// A sentinel that lives as long as the process. Its handle shares no reference count, so that
// the threads that copy it on every message (ErrWriterClosed) do not contend on one counter.
const Error& sentinel(std::string text) {
  struct immortal {
    Error owner;
    Error handle;
  };
  auto* e = new immortal{errors::New(std::move(text)), Error()};
  // The aliasing constructor with an empty owner makes a pointer without a control block, so
  // copying it touches no counter. The owner member keeps the ErrorImpl alive, and the struct is
  // never deleted.
  e->handle =
      Error(std::shared_ptr<const ErrorImpl>(std::shared_ptr<const ErrorImpl>(), e->owner.Impl()));
  return e->handle;
}

}  // namespace

uint32_t MaskedCRC32C(std::span<const char> data) {
  const uint32_t crc = crc32c::Value(data);
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8;
}

const Error& ErrCorrupt() {
  static const Error& err = sentinel("snappy: corrupt input");
  return err;
}

const Error& ErrUnsupported() {
  static const Error& err = sentinel("snappy: unsupported input");
  return err;
}

const Error& ErrWriterClosed() {
  static const Error& err = sentinel("snappy: Writer is closed");
  return err;
}

// Writer

Writer::Writer(quelt::Writer& dst)
    : dst_(&dst),
      ibuf_(std::make_unique_for_overwrite<char[]>(kMaxBlockSize)),
      obuf_(std::make_unique_for_overwrite<char[]>(kObufBlockStart + maxEncodedBlockSize())) {
  std::memcpy(obuf_.get(), kStreamIdentifier.data(), kStreamIdentifier.size());
}

void Writer::Reset(quelt::Writer& dst) {
  dst_ = &dst;
  ilen_ = 0;
  wroteStreamIdentifier_ = false;
  err_ = Error();
}

Result<size_t> Writer::Write(std::span<const char> buf) {
  if (err_) return {0, err_};
  size_t taken = 0;
  // The comparison is strict: input that exactly fills the buffer stays there until more input, a
  // Flush or a Close comes.
  while (buf.size() > kMaxBlockSize - ilen_) {
    size_t n;
    // With nothing buffered, no earlier bytes have to go out first. Of 200000 bytes, 196608 are
    // sent as three blocks and 3392 are left for the buffer.
    if (ilen_ == 0) {
      // Whole blocks go straight from the caller's bytes; the tail is buffered below.
      n = buf.size() - buf.size() % kMaxBlockSize;
      size_t written = writeChunks(buf.first(n));
      if (err_) return {taken + written, err_};
    } else {
      n = kMaxBlockSize - ilen_;
      std::memcpy(ibuf_.get() + ilen_, buf.data(), n);
      ilen_ += n;
      if (Flush()) return {taken, err_};
    }
    taken += n;
    buf = buf.subspan(n);
  }
  if (!buf.empty()) std::memcpy(ibuf_.get() + ilen_, buf.data(), buf.size());
  ilen_ += buf.size();
  return {taken + buf.size(), Error()};
}

Error Writer::Flush() {
  if (err_ || ilen_ == 0) return err_;
  size_t n = ilen_;
  // Emptied before the write, so the input is gone if the write fails; err_ then refuses more
  // until Reset.
  ilen_ = 0;
  writeChunks({ibuf_.get(), n});
  return err_;
}

Error Writer::Close() {
  // Flush returns any standing error, so a failed or already closed writer sends no identifier
  // here.
  if (!Flush() && !wroteStreamIdentifier_) {
    wroteStreamIdentifier_ = true;
    if (auto [n, err] = dst_->Write(kStreamIdentifier); err) err_ = err;
  }
  Error ret = err_;
  // Being closed is kept as an error, so the same check on err_ stops a later Write, Flush or
  // Close. An earlier error is not replaced.
  if (!err_) err_ = ErrWriterClosed();
  return ret;
}

size_t Writer::writeChunks(std::span<const char> input) {
  char* obuf = obuf_.get();
  size_t written = 0;
  while (!input.empty()) {
    size_t start = kObufChunkStart;
    if (!wroteStreamIdentifier_) {
      wroteStreamIdentifier_ = true;
      start = 0;
    }
    std::span<const char> block = input.first(std::min(input.size(), kMaxBlockSize));
    input = input.subspan(block.size());

    size_t bodyLen = 0;
    ::snappy::RawCompress(block.data(), block.size(), obuf + kObufBlockStart, &bodyLen);
    unsigned char type = kChunkCompressed;
    // For a block of 1000 bytes the limit is 1000 - 125 = 875: a body of 874 bytes stays
    // compressed, one of 875 gives way to the input itself.
    if (bodyLen >= block.size() - block.size() / 8) {
      type = kChunkUncompressed;
      bodyLen = block.size();
      std::memcpy(obuf + kObufBlockStart, block.data(), block.size());
    }
    // The type takes the low byte and the length, which counts the checksum, the three above it:
    // 100 stored bytes give 104 << 8 | 1 = 0x6801.
    putUint32(obuf + kObufChunkStart, type | static_cast<uint32_t>(kChecksumSize + bodyLen) << 8);
    putUint32(obuf + kObufChunkStart + kChunkHeaderSize, MaskedCRC32C(block));
    if (auto [n, err] = dst_->Write({obuf + start, kObufBlockStart + bodyLen - start}); err) {
      err_ = err;
      return written;
    }
    written += block.size();
  }
  return written;
}

// Reader

Reader::Reader(quelt::Reader& src)
    : src_(&src),
      buf_(std::make_unique_for_overwrite<char[]>(kChecksumSize + maxEncodedBlockSize())),
      decoded_(std::make_unique_for_overwrite<char[]>(kMaxBlockSize)) {}

void Reader::Reset(quelt::Reader& src) {
  src_ = &src;
  i_ = j_ = 0;
  readStreamIdentifier_ = false;
  err_ = Error();
}

Result<size_t> Reader::Read(std::span<char> buf) {
  if (err_) return {0, err_};
  if (buf.empty()) return {0, Error()};
  const size_t bufSize = kChecksumSize + maxEncodedBlockSize();
  for (;;) {
    if (i_ < j_) {
      size_t n = std::min(buf.size(), j_ - i_);
      std::memcpy(buf.data(), decoded_.get() + i_, n);
      i_ += n;
      return {n, Error()};
    }

    char header[kChunkHeaderSize];
    if (Error err = readFull(header, true)) return {0, fail(err)};
    const auto type = static_cast<unsigned char>(header[0]);
    // The shift drops the type byte and leaves a length of up to 16777215, far more than buf_
    // holds, so each case must check it before reading.
    const size_t chunkLen = getUint32(header) >> 8;
    if (!readStreamIdentifier_) {
      if (type != kChunkStreamIdentifier) return {0, fail(corrupt("missing stream identifier"))};
      // Set on the type alone; the switch below checks the identifier's body, here and when it
      // recurs.
      readStreamIdentifier_ = true;
    }

    switch (type) {
      case kChunkCompressed:
      case kChunkUncompressed: {
        if (chunkLen < kChecksumSize) return {0, fail(corrupt("data chunk too short"))};
        if (chunkLen > bufSize) return {0, fail(corrupt("data chunk too long"))};
        const char* block = buf_.get() + kChecksumSize;
        const size_t blockLen = chunkLen - kChecksumSize;
        size_t n = blockLen;
        // A compressed block states its decoded size at its start, so the body is read first. A
        // stored block's size follows from the header, and its data can be read straight into out.
        if (type == kChunkCompressed) {
          if (Error err = readFull({buf_.get(), chunkLen}, false)) return {0, fail(err)};
          if (!::snappy::GetUncompressedLength(block, blockLen, &n)) {
            return {0, fail(corrupt("undecodable block"))};
          }
        }
        // This must come before out is filled, since decoded_ has room for kMaxBlockSize bytes and
        // no more.
        if (n > kMaxBlockSize) return {0, fail(corrupt("block too long"))};
        // A block that fits is decoded straight into the caller's buffer.
        char* out = n <= buf.size() ? buf.data() : decoded_.get();
        if (type == kChunkCompressed) {
          if (!::snappy::RawUncompress(block, blockLen, out)) {
            return {0, fail(corrupt("undecodable block"))};
          }
        } else {
          if (Error err = readFull({buf_.get(), kChecksumSize}, false)) return {0, fail(err)};
          if (Error err = readFull({out, n}, false)) return {0, fail(err)};
        }
        // The checksum covers the decoded bytes, so it can be compared only now. On a mismatch the
        // caller's buffer may have been written to, but the count returned is 0.
        if (MaskedCRC32C({out, n}) != getUint32(buf_.get())) {
          return {0, fail(corrupt("checksum mismatch"))};
        }
        // Returning 0 bytes without an error would look like an empty read, so an empty block
        // leads on to the next chunk.
        if (n == 0) continue;
        if (out == buf.data()) return {n, Error()};
        i_ = 0;
        j_ = n;
        continue;
      }
      case kChunkStreamIdentifier: {
        if (chunkLen != kMagicBody.size()) return {0, fail(corrupt("bad stream identifier"))};
        if (Error err = readFull({buf_.get(), chunkLen}, false)) return {0, fail(err)};
        if (std::string_view(buf_.get(), chunkLen) != kMagicBody) {
          return {0, fail(corrupt("bad stream identifier"))};
        }
        continue;
      }
      default:
        if (type <= 0x7f) {
          return {0, fail(Errorf("%w: reserved chunk type %d", ErrUnsupported(), int{type}))};
        }
        // Padding and reserved skippable chunks.
        if (Error err = skip(chunkLen)) return {0, fail(err)};
        continue;
    }
  }
}

Error Reader::readFull(std::span<char> buf, bool allowEOF) {
  size_t got = 0;
  int emptyReads = 0;
  while (got < buf.size()) {
    auto [n, err] = src_->Read(buf.subspan(got));
    // The clamp keeps got within buf, so the subspan above stays in range whatever count the
    // source gives.
    got += std::min(n, buf.size() - got);
    if (err) {
      // An ErrEOF() that comes with the last byte needed is a success; the next read meets the end
      // again. For a 4-byte header, 0 bytes are a clean end and 3 bytes a truncated chunk.
      if (err == ErrEOF() && got == buf.size()) return Error();
      if (err == ErrEOF() && got == 0 && allowEOF) return ErrEOF();
      if (err == ErrEOF() || err == ErrUnexpectedEOF()) return corrupt("truncated chunk");
      return err;
    }
    if (n > 0) {
      // Only empty reads in a row count towards the limit.
      emptyReads = 0;
    } else if (++emptyReads >= kMaxEmptyReads) {
      return errors::New("snappy: source returned no data and no error");
    }
  }
  return Error();
}

Error Reader::skip(size_t n) {
  const size_t bufSize = kChecksumSize + maxEncodedBlockSize();
  while (n > 0) {
    // buf_ carries nothing from one chunk to the next, so it serves as scratch space for a skipped
    // body of any length.
    size_t step = std::min(n, bufSize);
    if (Error err = readFull({buf_.get(), step}, false)) return err;
    n -= step;
  }
  return Error();
}

Error Reader::fail(Error err) {
  err_ = std::move(err);
  return err_;
}

}  // namespace quelt::snappy
