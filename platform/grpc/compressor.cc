/*
 * Streams messages through zlib as gzip and keeps the process-wide table of compressors by name.
 * The writer deflates into a stack buffer and passes each piece on to its destination; the gzip
 * trailer goes out only on Close, so a writer destroyed without it leaves a truncated member. The
 * reader works the other way and pulls from its source only when zlib has used up its input. Both
 * keep their first failure in err_ and answer later calls from it. The table is reached through
 * theRegistry, and its mutex is held while the entries are looked at.
 */
#include "platform/grpc/compressor.h"

#include <zlib.h>

#include <cstring>
#include <mutex>

#include "platform/base/fmt.h"

namespace quelt::grpc {
namespace {

constexpr size_t kChunk = 16384;

// zlib does not set msg for every failure, so the generic text for ret is used when it is null.
Error zlibError(const char* what, int ret, const z_stream& zs) {
  return quelt::Errorf("gzip: %s: %s", what, zs.msg ? zs.msg : zError(ret));
}

// Deflates into the destination as bytes come; Close finishes the gzip member.
class gzipWriter final : public WriteCloser {
 public:
  explicit gzipWriter(Writer& dst) : dst_(dst) {
    std::memset(&zs_, 0, sizeof zs_);
    // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
    const int ret =
        deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (ret != Z_OK) {
      err_ = zlibError("deflateInit2", ret, zs_);
    } else {
      initialised_ = true;
    }
  }
  ~gzipWriter() override {
    if (initialised_) deflateEnd(&zs_);
  }
  gzipWriter(const gzipWriter&) = delete;
  gzipWriter& operator=(const gzipWriter&) = delete;

  Result<size_t> Write(std::span<const char> buf) override {
    if (err_) return {0, err_};
    // zlib declares its input pointer non-const but only reads through it, hence the cast.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(buf.data()));
    zs_.avail_in = static_cast<uInt>(buf.size());
    if (Error err = pump(Z_NO_FLUSH)) return {0, err};
    return {buf.size(), {}};
  }

  Error Close() override {
    if (closed_) return err_;
    // Set before any work, so a Close that failed is not tried again on the broken stream; the
    // next call just returns err_.
    closed_ = true;
    if (err_) return err_;
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    if (Error err = pump(Z_FINISH)) return err;
    // This Close succeeded, but from here on err_ makes a later Write fail before it reaches the
    // finished stream.
    err_ = errors::New("gzip: writer is closed");
    return {};
  }

 private:
  // Calls deflate until it has nothing more to give for this flush mode. A completely full buffer
  // may mean that output is still pending: 16384 bytes leave avail_out at 0 and the loop goes
  // round again, while 100 bytes leave 16284 and, with the input used up, it returns. Under
  // Z_FINISH only Z_STREAM_END, after the trailer, ends it.
  Error pump(int flush) {
    char out[kChunk];
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof out;
      const int ret = deflate(&zs_, flush);
      if (ret == Z_STREAM_ERROR) return err_ = zlibError("deflate", ret, zs_);
      const size_t n = sizeof out - zs_.avail_out;
      if (n > 0) {
        if (Error err = dst_.Write(std::span<const char>(out, n)).err) return err_ = err;
      }
      if (flush == Z_FINISH ? ret == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) {
        return {};
      }
    }
  }

  Writer& dst_;
  z_stream zs_;
  bool initialised_ = false;
  bool closed_ = false;
  Error err_;
};

// Inflates the source's gzip member(s); ErrEOF after the last one.
class gzipReader final : public Reader {
 public:
  explicit gzipReader(Reader& src) : src_(src) {
    std::memset(&zs_, 0, sizeof zs_);
    const int ret = inflateInit2(&zs_, 15 + 16);
    if (ret != Z_OK) {
      err_ = zlibError("inflateInit2", ret, zs_);
    } else {
      initialised_ = true;
    }
  }
  ~gzipReader() override {
    if (initialised_) inflateEnd(&zs_);
  }
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;

  // Loops until there is a byte, an end or an error to report, because inflate can consume input
  // such as a header without producing output.
  Result<size_t> Read(std::span<char> buf) override {
    if (err_) return {0, err_};
    if (buf.empty()) return {0, {}};
    for (;;) {
      if (zs_.avail_in == 0 && !srcEOF_) {
        auto [n, err] = src_.Read(in_);
        // Bytes that arrive together with ErrEOF are still inflated; the end is reported only once
        // they are used up.
        if (err == ErrEOF()) {
          srcEOF_ = true;
        } else if (err) {
          return {0, err_ = err};
        }
        zs_.next_in = reinterpret_cast<Bytef*>(in_);
        zs_.avail_in = static_cast<uInt>(n);
      }
      if (zs_.avail_in == 0 && srcEOF_) {
        // Between members the stream may end; inside one it must not.
        return {0, err_ = inMember_ ? ErrUnexpectedEOF() : ErrEOF()};
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs_.avail_out = static_cast<uInt>(buf.size());
      // Set before inflate runs, so a source that ends after a single header byte already counts
      // as truncated.
      inMember_ = true;
      const int ret = inflate(&zs_, Z_NO_FLUSH);
      const size_t n = buf.size() - zs_.avail_out;
      if (ret == Z_STREAM_END) {
        inMember_ = false;
        // The reset leaves next_in and avail_in alone, so the bytes of a following member already
        // held in in_ are decoded next.
        inflateReset(&zs_);
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return {0, err_ = zlibError("invalid data", ret, zs_)};
      }
      if (n > 0) return {n, {}};
    }
  }

 private:
  Reader& src_;
  z_stream zs_;
  char in_[kChunk];
  bool initialised_ = false;
  bool srcEOF_ = false;
  bool inMember_ = false;
  Error err_;
};

class gzipCompressor final : public Compressor {
 public:
  std::string Name() const override { return "gzip"; }
  // A failed zlib initialisation is not reported here: the writer holds it in err_, and the first
  // Write or Close returns it.
  Result<std::unique_ptr<WriteCloser>> Compress(Writer& w) override {
    return {std::make_unique<gzipWriter>(w), {}};
  }
  Result<std::unique_ptr<Reader>> Decompress(Reader& r) override {
    return {std::make_unique<gzipReader>(r), {}};
  }
};

struct registry {
  std::mutex mu;
  // Guarded by mu, in registration order, each with its name.
  std::vector<std::pair<std::string, std::shared_ptr<Compressor>>> compressors;
};

// Created on first use, with "gzip" already in it, and never destroyed.
registry& theRegistry() {
  static registry* r = [] {
    auto* reg = new registry;
    reg->compressors.emplace_back("gzip", std::make_shared<gzipCompressor>());
    return reg;
  }();
  return *r;
}

}  // namespace

void RegisterCompressor(std::shared_ptr<Compressor> c) {
  if (!c) Panic("grpc: RegisterCompressor with a null compressor");
  registry& r = theRegistry();
  // Asked for before the lock is taken, so the codec's own code does not run under mu.
  const std::string name = c->Name();
  std::lock_guard<std::mutex> guard(r.mu);
  for (auto& [existingName, existing] : r.compressors) {
    if (existingName == name) {
      existing = std::move(c);
      return;
    }
  }
  r.compressors.emplace_back(name, std::move(c));
}

// The caller gets a shared reference, so a codec that is replaced later lives on while it is in
// use.
std::shared_ptr<Compressor> GetCompressor(std::string_view name) {
  registry& r = theRegistry();
  std::lock_guard<std::mutex> guard(r.mu);
  for (const auto& [n, c] : r.compressors) {
    if (n == name) return c;
  }
  return nullptr;
}

std::vector<std::string> RegisteredCompressors() {
  registry& r = theRegistry();
  std::lock_guard<std::mutex> guard(r.mu);
  std::vector<std::string> names;
  names.reserve(r.compressors.size());
  for (const auto& entry : r.compressors) names.push_back(entry.first);
  return names;
}

}  // namespace quelt::grpc
