#pragma once

// A reader that is always at its end: the source a pooled decoder reads from while it serves no
// message.

#include <cstdint>
#include <span>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace quelt::iotools {

// Every read yields zero bytes and ErrEOF(). Stateless: one instance may be shared by any
// number of threads.
class eofreader final : public Reader {
 public:
  Result<size_t> Read(std::span<char> buf) override;
  // The single-byte form: a zero byte and ErrEOF().
  Result<uint8_t> ReadByte() const;
};

}  // namespace quelt::iotools
