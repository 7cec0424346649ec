/*
 * Each sentinel is created on the first call and never destroyed, so its identity stays stable.
 */
#include "platform/base/io.h"

namespace quelt {

const Error& ErrEOF() {
  static const auto* err = new Error(errors::Sentinel("EOF"));
  return *err;
}

const Error& ErrUnexpectedEOF() {
  static const auto* err = new Error(errors::Sentinel("unexpected EOF"));
  return *err;
}

}  // namespace quelt
