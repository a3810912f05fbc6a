/*
 * Collects the numbers of the sysfs entries named hostN into an ordered set, whose last element
 * gives the first number above them all.
 */
#include "platform/kernel_scsi_hosts.h"

#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/system_roots.h"

namespace tessera::platform {

std::set<unsigned> KernelScsiHosts() {
  std::set<unsigned> hosts;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(SysfsRoot() / "class" / "scsi_host", error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= 4 || name.compare(0, 4, "host") != 0) continue;
    unsigned number = 0;
    const char* end = name.data() + name.size();
    // The rest of the name must parse whole: host12 gives 12, while host1a or a number too large
    // for unsigned is skipped.
    auto [at, ec] = std::from_chars(name.data() + 4, end, number);
    if (ec == std::errc() && at == end) hosts.insert(number);
  }
  return hosts;
}

unsigned FirstBoardAboveKernelHosts() {
  const std::set<unsigned> hosts = KernelScsiHosts();
  return hosts.empty() ? 0 : *hosts.rbegin() + 1;
}

}  // namespace tessera::platform
