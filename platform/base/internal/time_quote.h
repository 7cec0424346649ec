#pragma once

#include <string>
#include <string_view>

namespace quelt::internal {

// The quoting of the time and duration parsers' error texts: double quotes around s, with '"'
// and '\\' escaped and every byte of a non-ASCII or control character written as \xNN.
std::string TimeQuote(std::string_view s);

}  // namespace quelt::internal
