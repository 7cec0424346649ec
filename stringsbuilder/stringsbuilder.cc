/*
 * Hands out pooled builders and takes them back emptied, so one waiting in the pool holds no text.
 */
#include "stringsbuilder/stringsbuilder.h"

#include <utility>

#include "platform/base/pool.h"

namespace quelt::stringsbuilder {
namespace {

using pool = Pool<Builder, kMaxPooled>;

}  // namespace

std::unique_ptr<Builder> New() { return pool::Get(); }

void Reuse(std::unique_ptr<Builder> b) {
  if (!b) return;
  b->Reset();
  pool::Put(std::move(b));
}

}  // namespace quelt::stringsbuilder
