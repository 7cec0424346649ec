#pragma once

// The Snappy framing format: a stream identifier chunk ("\xff\x06\x00\x00sNaPpY"), then chunks
// of a one-byte type, a three-byte little-endian length and a body. Data chunks hold at most
// 65536 bytes of input each, compressed (type 0x00) or stored (0x01), after the masked CRC-32C of
// that input. Padding (0xfe) and reserved skippable chunks (0x80-0xfd) are skipped on reading;
// reserved unskippable ones (0x02-0x7f) are an error.
//
// Writer and Reader are not safe for concurrent use; each belongs to one thread at a time. Both
// keep their buffers across Reset, so one object can serve many streams.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace quelt::snappy {

// The most input bytes one data chunk holds.
inline constexpr size_t kMaxBlockSize = 65536;

// The checksum a data chunk carries: the CRC-32C of the chunk's input, rotated right by 15 bits
// and offset by 0xa282ead8.
uint32_t MaskedCRC32C(std::span<const char> data);

// "snappy: corrupt input": the stream breaks the format (a bad checksum, a truncated chunk, a
// block that does not decode, data before the stream identifier). Errors of this kind wrap it
// with the detail: errors::Is(err, ErrCorrupt()).
const Error& ErrCorrupt();
// "snappy: unsupported input": a reserved unskippable chunk type.
const Error& ErrUnsupported();
// "snappy: Writer is closed": a Write after Close.
const Error& ErrWriterClosed();

// Encodes one framing stream into a destination. Input is buffered up to kMaxBlockSize bytes and
// written as one chunk when the buffer is full (a Write larger than the buffer while it is empty
// is encoded straight from the caller's bytes), on Flush and on Close. Each chunk goes to the
// destination in one Write, the first one preceded by the stream identifier in the same Write.
// A block is stored uncompressed unless compressing it saves at least an eighth of it.
//
// The first error of the destination sticks: every later Write, Flush and Close returns it.
class Writer final : public WriteCloser {
 public:
  // dst must outlive the writer, or the next Reset.
  explicit Writer(quelt::Writer& dst);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts a new stream into dst: the error, the buffered input and the stream identifier's
  // state are cleared.
  void Reset(quelt::Writer& dst);

  // Buffers or encodes all of buf; the count is the number of input bytes taken.
  Result<size_t> Write(std::span<const char> buf) override;
  // Encodes the buffered input as one chunk.
  Error Flush();
  // Flushes, and writes the stream identifier if nothing was written yet, so that even an empty
  // stream is a valid framing stream. Returns the flush's error; from then on Write fails with
  // ErrWriterClosed() (or the earlier error).
  Error Close() override;

 private:
  // Encodes input as chunks into dst_; returns the input bytes written before an error (err_).
  size_t writeChunks(std::span<const char> input);

  quelt::Writer* dst_;
  std::unique_ptr<char[]> ibuf_;  // kMaxBlockSize bytes of buffered input
  size_t ilen_ = 0;
  std::unique_ptr<char[]> obuf_;  // the stream identifier, a chunk header and one encoded block
  bool wroteStreamIdentifier_ = false;
  Error err_;
};

// Decodes one framing stream from a source. A Read returns decoded bytes from at most one chunk;
// ErrEOF() when the source ends between two chunks (an empty source is an empty stream). A source
// that ends inside a chunk, or any violation of the format, gives an ErrCorrupt() error; an error
// of the source is returned as it is. The first error sticks.
//
// Several streams written one after the other decode as one (the stream identifier may recur).
class Reader final : public quelt::Reader {
 public:
  // src must outlive the reader, or the next Reset.
  explicit Reader(quelt::Reader& src);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Starts reading a new stream from src: the error, the decoded bytes not yet read and the
  // stream identifier's state are cleared.
  void Reset(quelt::Reader& src);

  Result<size_t> Read(std::span<char> buf) override;

 private:
  // Reads exactly buf.size() bytes; ErrEOF() only when allowEOF and nothing at all was read.
  Error readFull(std::span<char> buf, bool allowEOF);
  Error skip(size_t n);
  Error fail(Error err);

  quelt::Reader* src_;
  std::unique_ptr<char[]> buf_;      // one chunk body: a checksum and one encoded block
  std::unique_ptr<char[]> decoded_;  // kMaxBlockSize bytes
  size_t i_ = 0;                     // decoded_[i_, j_) is decoded but not yet read
  size_t j_ = 0;
  bool readStreamIdentifier_ = false;
  Error err_;
};

}  // namespace quelt::snappy
