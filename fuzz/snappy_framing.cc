// The Snappy framing format: any stream decodes without harm (the corrupt ones to an
// ErrCorrupt or ErrUnsupported error), and any bytes written through the Writer, in any pieces
// and with flushes anywhere, read back as they were.
//
// The first byte: bit 0 set to write the rest through the Writer and read it back, clear to
// read the rest as a stream; bits 1-7 the size of each read or write (1 to 128 bytes, or
// 100000 when all are set).

#include <string>

#include "fuzz/support/support.h"
#include "platform/base/io.h"
#include "platform/snappy/framing.h"

namespace quelt::snappy {
namespace {

// A source of bytes given in pieces of at most chunk bytes.
class source final : public quelt::Reader {
 public:
  source(std::string_view bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (bytes_.empty()) return {0, ErrEOF()};
    const size_t n = std::min({buf.size(), chunk_, bytes_.size()});
    bytes_.copy(buf.data(), n);
    bytes_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view bytes_;
  const size_t chunk_;
};

class sink final : public quelt::Writer {
 public:
  Result<size_t> Write(std::span<const char> buf) override {
    out.append(buf.data(), buf.size());
    return {buf.size(), {}};
  }
  std::string out;
};

// Everything the stream decodes to, and the error it ends with (null at a clean end).
std::string decode(std::string_view stream, size_t chunk, Error* end) {
  source src(stream, chunk);
  Reader r(src);
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto [n, err] = r.Read(std::span(buf.data(), buf.size()));
    fuzz::Check(n <= buf.size(), "read past the buffer");
    out.append(buf.data(), n);
    if (err) {
      *end = errors::Is(err, ErrEOF()) ? Error() : err;
      return out;
    }
    fuzz::Check(n > 0, "a read of nothing without an error");
  }
}

void readStream(std::string_view stream, size_t chunk) {
  Error end;
  (void)decode(stream, chunk, &end);
  if (end) {
    fuzz::Check(errors::Is(end, ErrCorrupt()) || errors::Is(end, ErrUnsupported()),
                "a stream fails with an error of neither kind: " + end.Message());
  }
}

void roundTrip(std::string_view data, size_t chunk) {
  sink dst;
  Writer w(dst);
  // The pieces' sizes vary with the data, and every third write is followed by a flush.
  size_t writes = 0;
  for (std::string_view rest = data; !rest.empty(); ++writes) {
    const size_t n = std::min(rest.size(), chunk + (writes * 7919) % (3 * chunk + 1));
    auto [taken, err] = w.Write(std::span(rest.data(), n));
    fuzz::Check(!err && taken == n, "a write into memory fails");
    rest.remove_prefix(n);
    if (writes % 3 == 2) fuzz::Check(!w.Flush(), "a flush into memory fails");
  }
  fuzz::Check(!w.Close(), "a close into memory fails");
  Error end;
  const std::string back = decode(dst.out, chunk, &end);
  fuzz::Check(!end, "the Writer's stream does not read: " + (end ? end.Message() : ""));
  fuzz::Check(back == data, "the Writer's stream reads back different bytes");
}

}  // namespace
}  // namespace quelt::snappy

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quelt::fuzz::Setup(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = (data[0] >> 1) == 127 ? 100000 : 1 + (data[0] >> 1);
  const std::string_view rest = quelt::fuzz::Bytes(data + 1, size - 1);
  quelt::fuzz::Guarded([&] {
    if (data[0] & 1) {
      quelt::snappy::roundTrip(rest, chunk);
    } else {
      quelt::snappy::readStream(rest, chunk);
    }
  });
  return 0;
}
