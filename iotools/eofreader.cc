/*
 * Both reads report the end at once, leaving the caller's buffer untouched.
 */
#include "iotools/eofreader.h"

namespace quelt::iotools {

Result<size_t> eofreader::Read(std::span<char>) { return {0, ErrEOF()}; }

Result<uint8_t> eofreader::ReadByte() const { return {0, ErrEOF()}; }

}  // namespace quelt::iotools
