/*
 * Turns a target group's configfs folder into SCSI generic nodes and sends each node one command.
 * ClearLinkUnitAttentions reads host, channel and target from the address file, adds the number of
 * each lun_N folder, and lets GenericNode look up the sg name in sysfs; TestUnitReady then opens
 * that node under the /dev root. A failure on the way skips a LUN or ends the work early, and the
 * caller learns only the count.
 */
#include "tools/tessera_export/link_unit_attention.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tessera::tools {
namespace fs = std::filesystem;
namespace {

// A variable that is set but empty counts as unset.
fs::path Root(const char* variable, const char* fallback) {
  const char* root = std::getenv(variable);
  return root != nullptr && *root != '\0' ? fs::path(root) : fs::path(fallback);
}

// The generic node's name ("sg3") of SCSI device `hctl`, or "" without one.
std::string GenericNode(const std::string& hctl) {
  std::error_code ec;
  const fs::path dir = Root("TESSERA_SYSFS_ROOT", "/sys") / "class" / "scsi_device" / hctl /
                       "device" / "scsi_generic";
  for (const auto& entry : fs::directory_iterator(dir, ec)) return entry.path().filename().string();
  return "";
}

void TestUnitReady(const fs::path& node) {
  int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  unsigned char cdb[6] = {0x00, 0, 0, 0, 0, 0};
  unsigned char sense[32] = {};
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.dxfer_direction = SG_DXFER_NONE;
  h.cmd_len = sizeof cdb;
  h.cmdp = cdb;
  h.mx_sb_len = sizeof sense;
  h.sbp = sense;
  h.timeout = 10000;
  ::ioctl(fd, SG_IO, &h);  // any answer will do: the unit attention is taken
  ::close(fd);
}

}  // namespace

int ClearLinkUnitAttentions(const fs::path& tpg) {
  std::ifstream address_file(tpg / "address");
  std::string address;
  std::getline(address_file, address);
  unsigned host = 0, channel = 0, target = 0;
  // A missing or empty file leaves the string empty and ends here too; 3:0:1 gives host 3, channel
  // 0 and target 1.
  if (std::sscanf(address.c_str(), "%u:%u:%u", &host, &channel, &target) != 3) return 0;
  int reached = 0;
  std::error_code ec;
  for (const auto& lun : fs::directory_iterator(tpg / "lun", ec)) {
    unsigned n = 0;
    if (std::sscanf(lun.path().filename().c_str(), "lun_%u", &n) != 1) continue;
    const std::string node = GenericNode(std::to_string(host) + ":" + std::to_string(channel) +
                                         ":" + std::to_string(target) + ":" + std::to_string(n));
    if (node.empty()) continue;
    TestUnitReady(Root("TESSERA_DEV_ROOT", "/dev") / node);
    // Counts the LUNs whose node was found; whether the open or the command worked is not looked
    // at.
    ++reached;
  }
  return reached;
}

}  // namespace tessera::tools
