#pragma once

// The three texts that the build writes (cmake/build_info.cmake), each empty when the build
// gave no value: a vX.Y.Z tag with an optional "-dirty", the commit hash, and the build time in
// RFC 3339.

namespace quelt::version {

extern const char gitDescribe[];
extern const char gitCommit[];
extern const char buildDate[];

}  // namespace quelt::version
