#include "sg_bridge/sg_ioctl.h"

#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/driver_buffer.h"
#include "platform/ntddscsi.h"
#include "sg_bridge/host_link.h"
#include "sg_bridge/node_lookup.h"
#include "sg_bridge/sg_request.h"

namespace tessera::sg_bridge {
namespace {

constexpr unsigned kSgMajor = 21;
// The answer of a host side that has stopped answering is waited for this
// much longer than the command's own time-out, which the host side enforces.
constexpr std::int64_t kGraceMs = 5000;
constexpr int kScsiTypeMediumChanger = 8;
constexpr int kUserHz = 100;

int Fail(int error) {
  errno = error;
  return -1;
}

int SgIo(BridgeDescription& description, sg_io_hdr_t* header) {
  if (header == nullptr) return Fail(EFAULT);
  const BridgeDevice& device = description.device;
  PassThroughPlan plan;
  const int refused = PlanPassThrough(header[0], {device.bus, device.target, device.lun},
                                      kDriverDataCapacity, &plan);
  if (refused != 0) return Fail(refused);
  const auto start = std::chrono::steady_clock::now();
  HostReply reply;
  const std::uint32_t why =
      description.connections.Exchange(HostSocketPath(device), IOCTL_SCSI_PASS_THROUGH_DIRECT,
                                       plan.input, plan.output_capacity,
                                       std::int64_t{plan.timeout_ms} + kGraceMs, &reply);
  if (why != 0) {
    CompleteWithHostStatus(HostStatusForResult(why), header);
  } else if (reply.result != 0) {
    CompleteWithHostStatus(HostStatusForResult(reply.result), header);
  } else {
    CompleteFromReply(plan, reply.output, header);
  }
  header->duration = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
  return 0;
}

// The type of `value` decides how many bytes are written, so it must match what the ioctl's caller
// provides.
template <typename T>
int Put(void* argument, T value) {
  if (argument == nullptr) return Fail(EFAULT);
  std::memcpy(argument, &value, sizeof value);
  return 0;
}

}  // namespace

int BridgeIoctl(BridgeDescription& description, unsigned long request, void* argument) {
  const BridgeDevice& device = description.device;
  const int host = static_cast<int>(device.port);
  switch (request) {
    case SG_IO:
      return SgIo(description, static_cast<sg_io_hdr_t*>(argument));
    case SG_GET_VERSION_NUM:
      return Put(argument, kSgVersionNumber);
    case SG_GET_TIMEOUT:
      return description.timeout_ticks.load();
    case SG_SET_TIMEOUT: {
      if (argument == nullptr) return Fail(EFAULT);
      int ticks = 0;
      std::memcpy(&ticks, argument, sizeof ticks);
      if (ticks < 0) return Fail(EIO);
      // The cap is 21474836 ticks, so multiplying by kUserHz still fits an int.
      description.timeout_ticks.store(std::min(ticks, INT_MAX / kUserHz));
      return 0;
    }
    case SG_GET_SCSI_ID: {
      struct sg_scsi_id id {};
      id.host_no = host;
      id.channel = device.bus;
      id.scsi_id = device.target;
      id.lun = device.lun;
      id.scsi_type = kScsiTypeMediumChanger;
      id.h_cmd_per_lun = 1;
      id.d_queue_depth = 1;
      return Put(argument, id);
    }
    case SG_GET_RESERVED_SIZE:
      return Put(argument, description.reserved_size.load());
    case SG_SET_RESERVED_SIZE: {
      if (argument == nullptr) return Fail(EFAULT);
      int size = 0;
      std::memcpy(&size, argument, sizeof size);
      if (size < 0) return Fail(EINVAL);
      description.reserved_size.store(std::min<int>(size, static_cast<int>(kDriverDataCapacity)));
      return 0;
    }
    case SG_EMULATED_HOST:
      return Put(argument, 0);
    // Each part keeps 8 bits: target 2 on host 3 gives 0x03000002. Host 256 would show as 0 there,
    // but is whole in host_unique_id.
    case SCSI_IOCTL_GET_IDLUN: {
      struct {
        int dev_id;
        int host_unique_id;
      } idlun{(device.target & 0xff) | (device.lun & 0xff) << 8 | (device.bus & 0xff) << 16 |
                  (host & 0xff) << 24,
              host};
      return Put(argument, idlun);
    }
    case SCSI_IOCTL_GET_BUS_NUMBER:
      return Put(argument, host);
    default:
      return Fail(ENOTTY);
  }
}

dev_t BridgeDeviceNumber(const BridgeDevice& device) {
  // Port 3, target 5 gives minor 773.
  return makedev(kSgMajor, ((device.port & 0xfff) << 8) | device.target);
}

void AsCharacterDevice(const BridgeDevice& device, struct stat* st) {
  st->st_mode = S_IFCHR | 0660;
  st->st_rdev = BridgeDeviceNumber(device);
  st->st_size = 0;
  st->st_blocks = 0;
  st->st_nlink = 1;
  st->st_blksize = 4096;
  // Inode 0 means the node is unknown, and the caller's st_dev and st_ino stay.
  if (device.node_ino != 0) {
    st->st_dev = device.node_dev;
    st->st_ino = device.node_ino;
  }
}

}  // namespace tessera::sg_bridge
