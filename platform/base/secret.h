#pragma once

// Files that hold secrets (private keys, bearer tokens): who may read them.

namespace quelt {

// Whether a secret file with these mode bits and owner is too open for a process of effective
// user euid. Others may never have any access. The group may have none either, except read
// access to a file root owns read by another user: how systemd hands a service its credentials
// (root's file with a read ACL for the service's user, shown as group bits) and how Debian's
// ssl-cert group shares keys.
bool SecretFileTooOpen(unsigned mode, unsigned uid, unsigned euid);

}  // namespace quelt
