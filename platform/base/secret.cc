/*
 * Builds a mask of the permission bits refused for this owner and tests mode against it.
 */
#include "platform/base/secret.h"

#include <sys/stat.h>

namespace quelt {

bool SecretFileTooOpen(unsigned mode, unsigned uid, unsigned euid) {
  unsigned refused = S_IRWXG | S_IRWXO;
  if (uid == 0 && euid != 0) refused = S_IWGRP | S_IXGRP | S_IRWXO;
  return (mode & refused) != 0;
}

}  // namespace quelt
