#pragma once

// Queries about terminals and the layout of text written to them. Stateless; safe from any
// thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::term {

// Whether fd refers to a terminal.
bool IsTerminal(int fd);

// The number of columns of the terminal on fd; 0 when fd is no terminal or its size is unknown.
int Width(int fd);

// Wraps text to lines of at most width characters (UTF-8 sequences count as one character; a
// byte that starts no valid sequence counts as one). Line breaks in the text stay. A line is
// broken at a run of white space (any Unicode white space except the no-break space U+00A0) when
// the next word would carry it past width, and the white space at the break is dropped. A word
// longer than width is never split: it stands on a line of its own. White space at the start of
// a line (indentation) is never a break. All other bytes are kept as they are.
std::string WrapString(std::string_view text, size_t width);

}  // namespace quelt::term
