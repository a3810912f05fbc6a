/*
 * Finds a real device's generic node by matching the four ABSL numbers against the last component
 * of each sysfs "device" link, then runs one command on a node through a blocking ioctl. The
 * lookup yields only a path; execution opens that path afresh and closes it on return, so no
 * descriptor outlives a command. Failures to open, to issue the ioctl or to complete the transport
 * become NotDelivered outcomes, while a status byte from the device, good or not, is passed on as
 * the result.
 */
#include "raw_scsi/sg_device.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/system_roots.h"
#include "raw_scsi/unique_fd.h"

namespace tessera::cdbxfer {
namespace {

// "sg" followed by decimal digits: the only node names taken from sysfs, so a
// strange entry never turns into a path outside the device root.
bool IsSgName(const std::string& name) {
  // The size test matters because all_of is true for an empty range: without it a bare "sg" would
  // pass.
  return name.size() > 2 && name.compare(0, 2, "sg") == 0 &&
         std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::filesystem::path> FindSgNode(const std::filesystem::path& sysfs_root,
                                                const std::filesystem::path& dev_root,
                                                const Absl& absl) {
  std::error_code ec;
  std::filesystem::directory_iterator it(sysfs_root / "class" / "scsi_generic", ec);
  if (ec) return std::nullopt;
  const std::string wanted = std::to_string(absl.board) + ":" + std::to_string(absl.bus) + ":" +
                             std::to_string(absl.id) + ":" + std::to_string(absl.lun);
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!IsSgName(name)) continue;
    // The link is read, not followed, so its target need not exist. An entry without the link sets
    // ec and is skipped.
    std::filesystem::path link = std::filesystem::read_symlink(entry.path() / "device", ec);
    if (ec) continue;
    // Comparing the whole last component keeps a longer address from matching by its tail.
    if (link.filename().string() == wanted) return dev_root / name;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> FindSgNodeForMachine(const Absl& absl) {
  return FindSgNode(platform::SysfsRoot(), platform::DevRoot(), absl);
}

Outcome SgExecute(const std::filesystem::path& node, const Command& command) {
  // O_NONBLOCK bears on the open; the SG_IO call below still waits for the command to finish.
  UniqueFd fd(open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid())
    return NotDelivered("cannot open " + node.string() + ": " + std::strerror(errno));

  Sense sense{};
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  h.cmd_len = static_cast<unsigned char>(command.cdb.size());
  h.cmdp = const_cast<unsigned char*>(command.cdb.data());
  h.mx_sb_len = static_cast<unsigned char>(sense.size());
  h.sbp = sense.data();
  auto wait_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(AnswerWait(command.timeout_seconds));
  // AnswerWait gives at least 10 s, so this is 10000 ms or more; the cap keeps a very long wait
  // within a signed 32-bit range.
  h.timeout = static_cast<unsigned int>(std::min<long long>(wait_ms.count(), 0x7FFFFFFF));
  switch (command.direction) {
    case scsi_wire::Direction::kIn:
      h.dxfer_direction = SG_DXFER_FROM_DEV;
      h.dxferp = command.data_in.data();
      h.dxfer_len = static_cast<unsigned int>(command.data_in.size());
      break;
    case scsi_wire::Direction::kOut:
      h.dxfer_direction = SG_DXFER_TO_DEV;
      h.dxferp = const_cast<std::uint8_t*>(command.data_out.data());
      h.dxfer_len = static_cast<unsigned int>(command.data_out.size());
      break;
    case scsi_wire::Direction::kNone:
      h.dxfer_direction = SG_DXFER_NONE;
      break;
  }
  int r;
  do {
    r = ioctl(fd.get(), SG_IO, &h);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return NotDelivered("SG_IO on " + node.string() + ": " + std::strerror(errno));

  // Driver status 0x08 (DRIVER_SENSE) only says sense came back; anything
  // else from the adapter or the driver means the command did not complete.
  constexpr unsigned kDriverSense = 0x08;
  if (h.host_status != 0 || (h.driver_status & ~kDriverSense) != 0) {
    return NotDelivered("SG_IO on " + node.string() + ": host status " +
                        std::to_string(h.host_status) + ", driver status " +
                        std::to_string(h.driver_status));
  }
  Outcome out;
  out.result = h.status;
  if (command.direction == scsi_wire::Direction::kIn) {
    // resid counts the requested bytes that did not come: 96 asked for and 36 received leaves 60,
    // so transferred is 36. The clamp keeps a negative or oversized value from wrapping the
    // unsigned subtraction.
    int resid = std::clamp(h.resid, 0, static_cast<int>(h.dxfer_len));
    out.transferred = h.dxfer_len - static_cast<unsigned int>(resid);
  }
  // The buffer was zeroed beforehand, so bytes beyond those the driver wrote read as zero.
  if (h.status != scsi::kGood && h.sb_len_wr > 0) {
    out.has_sense = true;
    out.sense = sense;
  }
  return out;
}

}  // namespace tessera::cdbxfer
