// Answers a TCMU device's commands by sending each to a virtual changer on
// the virtual adapter's host side, as any host program does.
//
// A virtual changer is named as its SCSI generic bridge names it:
// "virtual-PORT-TARGET" (bus 0, LUN 0) or "virtual-PORT-BUS-TARGET-LUN".
//
// When the host side is not there (no tape engine serves, the driver is
// gone) the command gets CHECK CONDITION, NOT READY, LOGICAL UNIT
// COMMUNICATION FAILURE (2/08/00) at once, and the next command tries to
// reach it again: the ring never waits on a host side that does not answer.
//
// Thread safety: one forwarder per device thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "port_driver/host_client.h"
#include "tcmu/tcmu_ring.h"

namespace tessera::tcmu {

struct VirtualAddress {
  unsigned port = 0;
  std::uint8_t bus = 0, target = 0, lun = 0;
};

std::optional<VirtualAddress> ParseVirtualName(std::string_view name);
std::string VirtualName(const VirtualAddress& address);

// Seconds a command may take at the host side: moves and inventories take a
// robot's time (300 s), everything else answers at once (60 s); never
// `limit` or more, so that the answer comes before the kernel gives up on
// the command (its backstore's cmd_time_out; 0: no limit).
std::uint32_t HostTimeoutSeconds(std::uint8_t operation_code, std::uint32_t limit = 0);

// The data-in a command may have through the virtual adapter: what the host
// asked for, at most the driver's data capacity (a longer allocation is
// answered in part, the rest reported as residual, as the bridge does).
std::size_t DataInLength(std::size_t requested);

class ChangerForwarder {
 public:
  // `limit`: the backstore's cmd_time_out in real seconds (0: none known).
  explicit ChangerForwarder(VirtualAddress address, std::uint32_t limit = 0)
      : address_(address), limit_(limit) {}
  Answer Forward(const Command& command);

 private:
  // One line on standard error when the changer stops answering.
  void Report(const char* what, DWORD error);

  VirtualAddress address_;
  std::uint32_t limit_;
  scsi_host::HostAdapter adapter_;
  bool reported_ = false;
};

}  // namespace tessera::tcmu
