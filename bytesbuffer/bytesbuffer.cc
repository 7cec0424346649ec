/*
 * Consumes buffer bytes from the front and passes idle buffers through a shared pool, turning away
 * oversized ones before they are reset.
 */
#include "bytesbuffer/bytesbuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/base/pool.h"

namespace quelt::bytesbuffer {
namespace {

using pool = Pool<Buffer, kMaxPooled>;

}  // namespace

size_t Buffer::Read(std::span<char> p) {
  const size_t n = std::min(p.size(), Len());
  std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  // A fully read buffer starts over at offset zero, so later writes reuse its storage.
  if (off_ == data_.size()) Reset();
  return n;
}

std::unique_ptr<Buffer> New() { return pool::Get(); }

void Reuse(std::unique_ptr<Buffer> b) {
  if (!b || b->Cap() > kMaxPooledCapacity) return;
  b->Reset();
  pool::Put(std::move(b));
}

}  // namespace quelt::bytesbuffer
