/*
 * Tests the cheapest proof first: the effective user id, then the configured group's id against
 * the effective group, then against the supplementary list.
 */
#include "outside/instkit/current_user.h"

#include <grp.h>
#include <unistd.h>

#include <vector>

#include "outside/instkit/settings.h"

namespace tessera::instkit {

bool CCurrentUser::IsAdministrator() const {
  if (::geteuid() == 0) return true;
  CSettings settings;
  // A failed read needs no branch, since the default group name then stays in force.
  settings.Initialize();
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(settings.administrators_group().c_str(), &entry, buffer.data(), buffer.size(),
                 &found) != 0 ||
      found == nullptr) {
    // An unknown group, or an entry too large for the buffer, counts as no membership.
    return false;
  }
  if (::getegid() == found->gr_gid) return true;
  int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  count = ::getgroups(count, groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<std::size_t>(i)] == found->gr_gid) return true;
  }
  return false;
}

}  // namespace tessera::instkit
