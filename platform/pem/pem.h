#pragma once

// PEM blocks: scanning text for "-----BEGIN <type>-----" ... "-----END <type>-----" blocks and
// writing them, with the rules of Go's encoding/pem. All functions are pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::pem {

// One PEM block: its type ("CERTIFICATE", "EC PRIVATE KEY"), its "Key: Value" header lines in
// the order they appear, and the decoded bytes of its body (usually DER).
struct Block {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;

  friend bool operator==(const Block&, const Block&) = default;
};

struct DecodeResult {
  // The first well-formed block, or nullopt when the input holds none.
  std::optional<Block> block;
  // A view into the input: what follows the block's END line, or the whole input when no block
  // was found.
  std::string_view rest;
};

// Decode finds the next well-formed PEM block in data.
//
// A block starts with a "-----BEGIN <type>-----" line at the start of the input or of a line;
// text before it is skipped. The consecutive lines right after the BEGIN line that contain a
// colon are headers ("Key: Value", split at the first colon, both sides trimmed of white space;
// a repeated key keeps its first place and takes the later value). The body is standard padded
// base64 in which spaces, tabs, carriage returns and line feeds are ignored, and it ends at the
// first line that starts with
// "-----END ", which must be exactly "-----END <type>-----" followed only by spaces or tabs.
// Trailing spaces and tabs on the BEGIN line are ignored.
//
// A block that is malformed (the BEGIN line lacks its closing dashes, no END line follows, the
// END line names another type or has text after it, the body is not valid base64) is not an
// error: scanning resumes after that BEGIN line (after its header lines, if any), so a later
// well-formed block is still found. When no block is found, block is nullopt and rest is the
// whole of data, whatever malformed blocks it holds.
DecodeResult Decode(std::string_view data);

// Encode writes a block as PEM: the BEGIN line, the headers in their order followed by a blank
// line (when there are any), the base64 body in lines of 64 characters, and the END line; every
// line ends with "\n". Decode reads the result back as the same block, provided the type has
// no trailing white space and the header keys and values no surrounding white space. A header
// key containing a colon, or a type or header containing a line break, cannot be written: that is a
// programmer error and panics.
std::string Encode(const Block& block);

}  // namespace quelt::pem
