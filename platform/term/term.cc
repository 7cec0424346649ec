/*
 * Both functions answer from a system call on fd, so a failing call reads as false or 0.
 */
#include "platform/term/term.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace quelt::term {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

int Width(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace quelt::term
