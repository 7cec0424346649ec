#pragma once

// The process-wide registry of named message compressors (the value of grpc-encoding). It is
// made on first use with "gzip" (zlib) already registered, so every server and client of the
// process can take gzip-compressed messages without any set-up.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace quelt::grpc {

// A message codec. Compress and Decompress are called once per message, from any thread; the
// objects they return belong to that message and are released when destroyed (after Close for a
// writer, after a read reported ErrEOF or an error for a reader).
class Compressor {
 public:
  virtual ~Compressor() = default;
  // The name exchanged in grpc-encoding, such as "gzip" or "snappy".
  virtual std::string Name() const = 0;
  // A writer that compresses into w; Close ends the message (and flushes it into w). w must
  // outlive the writer.
  virtual Result<std::unique_ptr<WriteCloser>> Compress(Writer& w) = 0;
  // A reader of the decompressed bytes of the message read from r. r must outlive the reader.
  virtual Result<std::unique_ptr<Reader>> Decompress(Reader& r) = 0;
};

// Registers c under c->Name(), replacing an earlier one of that name. Meant for program start,
// before servers and clients are made; safe from any thread.
void RegisterCompressor(std::shared_ptr<Compressor> c);
// The compressor of that name, or null.
std::shared_ptr<Compressor> GetCompressor(std::string_view name);
// The registered names, in registration order (for grpc-accept-encoding).
std::vector<std::string> RegisteredCompressors();

}  // namespace quelt::grpc
