#pragma once

// Path helpers of the file flags. Pure functions of their arguments and of HOME and
// CREDENTIALS_DIRECTORY.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace quelt::sslflag {

// The shortest path naming the same file by lexical processing alone, as Go's filepath.Clean
// does on Unix: repeated slashes become one, "." elements go, ".." removes the element before
// it (and stays at the start of a relative path, and vanishes after the root), no trailing
// slash except for the root; the empty path gives ".".
std::string cleanPath(std::string_view path);

// path with a leading "~" (alone, or followed by "/" or "\") replaced by $HOME: the home
// directory and the rest of path joined and cleaned. Any other path is returned unchanged.
// Errors: "cannot expand user-specific home dir" for "~" followed by anything else, and
// "$HOME is not defined" when HOME is unset or empty.
Result<std::string> expandHome(std::string_view path);

// path with a leading "$CREDENTIALS_DIRECTORY" or "${CREDENTIALS_DIRECTORY}" (alone, or followed
// by "/") replaced by the value of that variable, the folder where systemd puts a service's
// credentials, and then home-expanded as expandHome does. Errors: "$CREDENTIALS_DIRECTORY is not
// defined" when the variable is unset or empty, and those of expandHome.
Result<std::string> expandPath(std::string_view path);

}  // namespace quelt::sslflag
