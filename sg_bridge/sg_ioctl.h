// The SCSI generic ioctls on a bridge descriptor, answered as the kernel's
// sg driver (version 3.5.36) answers them for a medium changer on SCSI host
// N (the virtual adapter's SCSI port), channel B, id T, lun L:
//
//   SG_IO                      one pass-through request on the host side
//   SG_GET_VERSION_NUM         30536
//   SG_GET_TIMEOUT             the return value: the time-out in USER_HZ
//   SG_SET_TIMEOUT             negative: EIO
//   SG_GET_SCSI_ID             N, B, T, L, type 8, one command per LUN
//   SG_GET/SET_RESERVED_SIZE   negative: EINVAL; at most the largest transfer
//   SG_EMULATED_HOST           0
//   SCSI_IOCTL_GET_IDLUN       T | L << 8 | B << 16 | N << 24, and N
//   SCSI_IOCTL_GET_BUS_NUMBER  N
//
// A NULL argument where one is read or written: EFAULT. Every other request:
// ENOTTY, as for an ioctl the driver does not know.
//
// Thread safety: any number of calls at once, on one description or many.
#pragma once

#include "sg_bridge/bridge_descriptor.h"

namespace tessera::sg_bridge {

inline constexpr int kSgVersionNumber = 30536;

// The ioctl's result (-1 with errno set on failure).
int BridgeIoctl(BridgeDescription& description, unsigned long request, void* argument);

// The stat of a bridge device: a character device (sg's major 21) with the
// node's inode where known. `real` is the stat of what the descriptor or
// path really is; its times and owner are kept.
void AsCharacterDevice(const BridgeDevice& device, struct stat* real);
// The device number that stat reports.
dev_t BridgeDeviceNumber(const BridgeDevice& device);

}  // namespace tessera::sg_bridge
