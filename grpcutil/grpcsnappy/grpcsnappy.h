#pragma once

// The "snappy" message compressor of gRPC: every message in the Snappy framing format, with the
// encoders and decoders reused from pools.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/grpc/compressor.h"
#include "platform/snappy/framing.h"

namespace quelt::grpcsnappy {

// Registers the process's one "snappy" compressor with the gRPC compressor registry, so that
// every server of the process accepts Snappy-compressed messages and every client may send them.
// Call it at program start, before any gRPC server or client is made; later calls do nothing.
void Register();

// A compressor named "snappy". Safe for any number of threads at once: the writer or reader that
// Compress or Decompress returns belongs to one message on one thread, and must not outlive the
// compressor. A writer's Close returns its encoder to poolCompressor (a Write after Close fails
// with "snappy: Writer is closed"); a reader returns its decoder to poolDecompressor when a Read
// reports ErrEOF(), and drops it after any other error. A writer or reader destroyed before that
// gives its codec back too. The pools keep a bounded number of idle codecs.
class compressor final : public grpc::Compressor {
 public:
  compressor();
  compressor(const compressor&) = delete;
  compressor& operator=(const compressor&) = delete;

  std::string Name() const override;
  Result<std::unique_ptr<WriteCloser>> Compress(Writer& w) override;
  Result<std::unique_ptr<Reader>> Decompress(Reader& r) override;

  // The idle codecs in the pools.
  size_t IdleWriters() const;
  size_t IdleReaders() const;

  // Idle codecs, in shards that threads mostly keep to, so that threads using the pool at once
  // rarely meet on a lock; safe from any thread.
  template <class T>
  class pool {
   public:
    // An idle codec, or null when there is none.
    std::unique_ptr<T> Get();
    // Keeps v for a later Get, or destroys it when its shard is full.
    void Put(std::unique_ptr<T> v);
    size_t Idle() const;

   private:
    static constexpr size_t kShards = 8;
    struct alignas(64) shard {
      mutable std::mutex mu;
      std::vector<std::unique_ptr<T>> idle;  // guarded by mu
    };
    std::array<shard, kShards> shards_;
  };

 private:
  pool<snappy::Writer> poolCompressor;
  pool<snappy::Reader> poolDecompressor;
};

}  // namespace quelt::grpcsnappy
