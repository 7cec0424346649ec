#pragma once

// Byte streams: the reader and writer interfaces that connections, codecs and compressors share.

#include <cstddef>
#include <span>

#include "platform/base/error.h"

namespace quelt {

// "EOF": the end of a stream, a sentinel compared by identity. A Read that reaches the end
// returns it with zero bytes (or with the last bytes, which the next Read then follows with
// zero bytes and ErrEOF).
const Error& ErrEOF();
// "unexpected EOF": a stream ended in the middle of something.
const Error& ErrUnexpectedEOF();

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; blocks until at least one byte, the end (ErrEOF) or an error.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf, or returns an error with the count written before it.
  virtual Result<size_t> Write(std::span<const char> buf) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class WriteCloser : public Writer, public Closer {};
class ReadCloser : public Reader, public Closer {};

}  // namespace quelt
