// CCurrentUser: whether the user running the set-up administers the
// machine: root, or a member of the administrators group the settings name
// (by the process's effective and supplementary groups), read from the
// set-up settings in the registry at each call.
#pragma once

namespace tessera::instkit {

class CCurrentUser {
 public:
  bool IsAdministrator() const;
};

}  // namespace tessera::instkit
