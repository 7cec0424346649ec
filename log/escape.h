#pragma once

// Text that a peer sent, made safe for a log line.

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::log {

// s with every byte that could end the line, start another or drive a terminal written out:
// line feed, carriage return and tab as \n, \r and \t, the other C0 controls and DEL as \x1b
// ..., the C1 controls (U+0080 to U+009F, which some terminals obey like ESC sequences) as
// \u0080 ..., every byte that is not part of valid UTF-8 as \xff ..., and a backslash as \\, so
// that an escape in the result always stands for the client's own byte. Valid UTF-8 otherwise
// is kept as it is. At most MaxEscapedBytes of s are written (see below). Use it for every
// piece of client-sent text (point names, tags, fields, request paths, peer error texts) before
// it reaches a log line; never for JSON data, which has an escaping of its own.
std::string Escape(std::string_view s);

// Appends Escape(s) to dst.
void AppendEscaped(std::string& dst, std::string_view s);

// The most bytes of one text that Escape writes out (its result is at most four times as long):
// a longer text is cut there, at the start of a UTF-8 sequence, and "... (N more bytes)" added,
// so that a client cannot make one log line as large as what it may send.
inline constexpr size_t kDefaultMaxEscapedBytes = 4096;
// Sets that bound for the process (at least 1); safe from any thread, usually called once at
// start from the daemon's flag.
void SetMaxEscapedBytes(size_t n);
size_t MaxEscapedBytes();

}  // namespace quelt::log
