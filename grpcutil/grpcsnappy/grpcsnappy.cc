#include "grpcutil/grpcsnappy/grpcsnappy.h"

#include <atomic>
#include <utility>

#include "iotools/eofreader.h"

namespace quelt::grpcsnappy {
namespace {

// Idle codecs kept per shard of a pool; more messages than the pool holds at once allocate codecs
// of their own.
constexpr size_t kMaxIdlePerShard = 4;

// The shard a thread keeps to: threads are dealt round the shards as they first use a pool.
size_t threadShard(size_t shards) {
  static std::atomic<size_t> next = 0;
  thread_local const size_t n = next.fetch_add(1, std::memory_order_relaxed);
  return n % shards;
}

// Where an idle encoder writes: nowhere.
class discard final : public Writer {
 public:
  Result<size_t> Write(std::span<const char> buf) override { return {buf.size(), Error()}; }
};

discard idleDestination;
iotools::eofreader idleSource;

// The writer of one message: the pooled encoder until Close, then the error that later writes
// get.
class writer final : public WriteCloser {
 public:
  writer(std::unique_ptr<snappy::Writer> enc, compressor::pool<snappy::Writer>* home)
      : enc_(std::move(enc)), home_(home) {}
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;
  ~writer() override {
    if (enc_) release();
  }

  Result<size_t> Write(std::span<const char> buf) override {
    if (!enc_) return {0, err_};
    return enc_->Write(buf);
  }

  Error Close() override {
    if (!enc_) return err_;
    Error err = enc_->Close();
    err_ = err ? err : snappy::ErrWriterClosed();
    release();
    return err;
  }

 private:
  void release() {
    enc_->Reset(idleDestination);
    home_->Put(std::move(enc_));
  }

  std::unique_ptr<snappy::Writer> enc_;
  compressor::pool<snappy::Writer>* const home_;
  Error err_;
};

// The reader of one message: the pooled decoder until the message ends or fails, then the error
// that ended it.
class reader final : public Reader {
 public:
  reader(std::unique_ptr<snappy::Reader> dec, compressor::pool<snappy::Reader>* home)
      : dec_(std::move(dec)), home_(home) {}
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;
  ~reader() override {
    if (dec_) release();
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (!dec_) return {0, err_};
    auto [n, err] = dec_->Read(buf);
    if (err) {
      err_ = err;
      if (err == ErrEOF()) {
        release();
      } else {
        dec_.reset();
      }
    }
    return {n, err};
  }

 private:
  void release() {
    dec_->Reset(idleSource);
    home_->Put(std::move(dec_));
  }

  std::unique_ptr<snappy::Reader> dec_;
  compressor::pool<snappy::Reader>* const home_;
  Error err_;
};

}  // namespace

template <class T>
std::unique_ptr<T> compressor::pool<T>::Get() {
  const size_t home = threadShard(kShards);
  for (size_t i = 0; i < kShards; i++) {
    shard& s = shards_[(home + i) % kShards];
    // Other shards are only looked into when nobody holds them.
    std::unique_lock lock(s.mu, std::defer_lock);
    if (i == 0) {
      lock.lock();
    } else if (!lock.try_lock()) {
      continue;
    }
    if (!s.idle.empty()) {
      std::unique_ptr<T> v = std::move(s.idle.back());
      s.idle.pop_back();
      return v;
    }
  }
  return nullptr;
}

template <class T>
void compressor::pool<T>::Put(std::unique_ptr<T> v) {
  shard& s = shards_[threadShard(kShards)];
  std::lock_guard lock(s.mu);
  if (s.idle.size() < kMaxIdlePerShard) s.idle.push_back(std::move(v));
  // Otherwise v is destroyed as it goes out of scope.
}

template <class T>
size_t compressor::pool<T>::Idle() const {
  size_t n = 0;
  for (const shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.idle.size();
  }
  return n;
}

compressor::compressor() = default;

std::string compressor::Name() const { return "snappy"; }

Result<std::unique_ptr<WriteCloser>> compressor::Compress(Writer& w) {
  std::unique_ptr<snappy::Writer> enc = poolCompressor.Get();
  if (enc) {
    enc->Reset(w);
  } else {
    enc = std::make_unique<snappy::Writer>(w);
  }
  return {std::make_unique<writer>(std::move(enc), &poolCompressor), Error()};
}

Result<std::unique_ptr<Reader>> compressor::Decompress(Reader& r) {
  std::unique_ptr<snappy::Reader> dec = poolDecompressor.Get();
  if (dec) {
    dec->Reset(r);
  } else {
    dec = std::make_unique<snappy::Reader>(r);
  }
  return {std::make_unique<reader>(std::move(dec), &poolDecompressor), Error()};
}

size_t compressor::IdleWriters() const { return poolCompressor.Idle(); }

size_t compressor::IdleReaders() const { return poolDecompressor.Idle(); }

}  // namespace quelt::grpcsnappy
