/*
 * Cleans paths as text and expands a leading home or credentials variable in them. expandPath
 * tries the credentials prefix first and hands a path without it to expandHome; both pass a
 * replaced path through cleanPath. The file system is not consulted, so missing files and symbolic
 * links make no difference here.
 */
#include "sslflag/path.h"

#include <cstdlib>

namespace quelt::sslflag {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  // out[0, dotdot) cannot be undone by a later "..": the root, or leading ".." elements.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    // NOLINTNEXTLINE(bugprone-branch-clone): Go's path.Clean, one case per branch
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch above took a "." that ends the path, so path[r + 1] was within bounds in this
      // test.
      r += 2;
      if (out.size() > dotdot) {
        // With "/a/b" in out, w goes from 3 back to the slash at 2, leaving "/a"; with "/a", w
        // stops at dotdot, 1, and the root stays.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> expandHome(std::string_view path) {
  if (path.empty() || path[0] != '~') return {std::string(path), {}};
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') {
    return {{}, errors::New("cannot expand user-specific home dir")};
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {{}, errors::New("$HOME is not defined")};
  std::string joined = home;
  const std::string_view rest = path.substr(1);
  if (!rest.empty()) joined.append("/").append(rest);
  return {cleanPath(joined), {}};
}

Result<std::string> expandPath(std::string_view path) {
  for (std::string_view var : {"${CREDENTIALS_DIRECTORY}", "$CREDENTIALS_DIRECTORY"}) {
    if (!path.starts_with(var)) continue;
    const std::string_view rest = path.substr(var.size());
    // A longer name such as "$CREDENTIALS_DIRECTORYX" is another variable, and the other spelling
    // cannot match it either.
    if (!rest.empty() && rest[0] != '/') break;
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') {
      return {{}, errors::New("$CREDENTIALS_DIRECTORY is not defined")};
    }
    return {cleanPath(std::string(dir) + std::string(rest)), {}};
  }
  return expandHome(path);
}

}  // namespace quelt::sslflag
