/*
 * Runs SecretFileTooOpen over a table of modes, owners and users, naming the case on a mismatch.
 */
#include "platform/base/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt {
namespace {

TEST(SecretFileTooOpen, OthersNeverTheGroupOnlyReadingRootsFile) {
  struct Case {
    std::string name;
    unsigned mode, uid, euid;
    bool tooOpen;
  };
  // The modes include the file type bits, as st_mode does, which the check must ignore. With 0640,
  // the group read bit passes for uid 0 and euid 1000 but not when both are 0 or both are 1000.
  const Case cases[] = {
      {"own, owner only", 0100600, 1000, 1000, false},
      {"own, read-only", 0100400, 1000, 1000, false},
      {"own, group reads", 0100640, 1000, 1000, true},
      {"own, others read", 0100604, 1000, 1000, true},
      {"root's, group reads, another user", 0100640, 0, 1000, false},
      {"root's, as credentials with an ACL", 0100440, 0, 61234, false},
      {"root's, group writes", 0100660, 0, 1000, true},
      {"root's, others read", 0100644, 0, 1000, true},
      {"root's, group reads, root itself", 0100640, 0, 0, true},
      {"another user's, group reads", 0100640, 1001, 1000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tooOpen, SecretFileTooOpen(c.mode, c.uid, c.euid)) << c.name;
  }
}

}  // namespace
}  // namespace quelt
