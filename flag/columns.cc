/*
 * Aligns tab-separated text in two passes: the first splits the buffered text into lines and finds
 * the common cell width, the second writes the padded lines.
 */
#include "flag/columns.h"

#include <algorithm>
#include <vector>

namespace quelt::flag {
namespace {

// Characters, not bytes: every byte but a UTF-8 continuation byte starts one.
size_t characters(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string columnWriter::Flush() {
  std::vector<std::string_view> lines;
  std::string_view rest(pending_);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    // The newline stays with its line, so a last line without one gains none.
    end = end == std::string_view::npos ? rest.size() : end + 1;
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }

  size_t width = minWidth_;
  for (std::string_view line : lines) {
    if (size_t tab = line.find('\t'); tab != std::string_view::npos) {
      width = std::max(width, characters(line.substr(0, tab)) + padding_);
    }
  }

  std::string out;
  out.reserve(pending_.size() + lines.size() * width);
  for (std::string_view line : lines) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      out += line;
      continue;
    }
    std::string_view cell = line.substr(0, tab);
    out += cell;
    // The subtraction cannot wrap, because width is at least every cell's character count plus
    // padding_.
    out.append(width - characters(cell), padChar_);
    out += line.substr(tab + 1);
  }
  // The lines are views into pending_, so it is cleared only after out is built.
  pending_.clear();
  return out;
}

}  // namespace quelt::flag
