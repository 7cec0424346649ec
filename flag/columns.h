#pragma once

// A column aligner for the flag table (internal to the package).

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::flag {

// Collects lines of the form "cell\trest" and, on Flush, pads every cell to one common width:
// the widest cell (in characters) plus padding, but at least minWidth. Only the first tab of a
// line separates; the rest of the line follows unchanged and unpadded. Lines without a tab are
// passed through. Not safe for concurrent use.
class columnWriter {
 public:
  columnWriter(size_t minWidth, size_t padding, char padChar)
      : minWidth_(minWidth), padding_(padding), padChar_(padChar) {}

  void Write(std::string_view text) { pending_ += text; }
  // The aligned text of everything written since the last Flush.
  std::string Flush();

 private:
  const size_t minWidth_;
  const size_t padding_;
  const char padChar_;
  std::string pending_;
};

}  // namespace quelt::flag
