/*
 * Turns one SCSI command into a pass-through request to a changer's address and turns the result
 * back into an answer. A changer that cannot be reached yields a ready-made sense answer, not an
 * error the caller must handle. The adapter handle is opened by the first command that needs it,
 * kept for later ones and closed when a pass-through fails. The text form of an address is parsed
 * and printed here too.
 */
#include "tcmu/changer_forwarder.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "platform/driver_buffer.h"
#include "platform/win32_error.h"

namespace tessera::tcmu {
namespace {

// Fixed-format sense: byte 2 is the key, bytes 12 and 13 the additional code, and byte 7 counts
// the 10 bytes after the first eight, 18 in all.
Answer Unreachable() {
  Answer answer;
  answer.scsi_status = 2;
  answer.sense = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x08, 0x00, 0, 0, 0, 0};
  return answer;
}

}  // namespace

// Both failures in Forward share this flag, so a failed open after a failed pass-through stays
// silent. Only a completed pass-through clears it.
void ChangerForwarder::Report(const char* what, DWORD error) {
  if (reported_) return;  // once until it answers again
  reported_ = true;
  std::fprintf(stderr, "tessera-tcmu: %s: %s: %s; commands get NOT READY until it answers\n",
               VirtualName(address_).c_str(), what,
               tessera::platform::DescribeWin32Error(error).c_str());
}

// Two numbers are port and target, four are port, bus, target and LUN: "virtual-1-0-3-2" gives
// port 1, bus 0, target 3, LUN 2. Leading zeros are accepted, so a parsed name need not print back
// the same.
std::optional<VirtualAddress> ParseVirtualName(std::string_view name) {
  constexpr std::string_view kPrefix = "virtual-";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  std::vector<unsigned> parts;
  while (!name.empty()) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (error != std::errc() || end == name.data()) return std::nullopt;
    parts.push_back(value);
    name.remove_prefix(static_cast<std::size_t>(end - name.data()));
    if (!name.empty()) {
      if (name[0] != '-') return std::nullopt;
      name.remove_prefix(1);
      // Without this check a trailing dash would end the loop and pass as a complete name.
      if (name.empty()) return std::nullopt;
    }
  }
  VirtualAddress address;
  if (parts.size() == 2) {
    address.port = parts[0];
    address.target = static_cast<std::uint8_t>(parts[1]);
    if (parts[1] > 255) return std::nullopt;
  } else if (parts.size() == 4) {
    if (parts[1] > 255 || parts[2] > 255 || parts[3] > 255) return std::nullopt;
    address.port = parts[0];
    address.bus = static_cast<std::uint8_t>(parts[1]);
    address.target = static_cast<std::uint8_t>(parts[2]);
    address.lun = static_cast<std::uint8_t>(parts[3]);
  } else {
    return std::nullopt;
  }
  return address;
}

// The short form is chosen whenever bus and LUN are both 0, so "virtual-1-0-3-0" comes back as
// "virtual-1-3".
std::string VirtualName(const VirtualAddress& a) {
  if (a.bus == 0 && a.lun == 0) {
    return "virtual-" + std::to_string(a.port) + "-" + std::to_string(a.target);
  }
  return "virtual-" + std::to_string(a.port) + "-" + std::to_string(a.bus) + "-" +
         std::to_string(a.target) + "-" + std::to_string(a.lun);
}

std::uint32_t HostTimeoutSeconds(std::uint8_t operation_code, std::uint32_t limit) {
  std::uint32_t seconds = 60;
  switch (operation_code) {
    case 0xA5:  // MOVE MEDIUM
    case 0xA6:  // EXCHANGE MEDIUM
    case 0x07:  // INITIALIZE ELEMENT STATUS
    case 0x37:  // INITIALIZE ELEMENT STATUS WITH RANGE
    case 0x2B:  // POSITION TO ELEMENT
      seconds = 300;
      break;
    default:
      break;
  }
  // The guard keeps 0 - 1 from wrapping to a huge value, and the floor keeps the deadline above
  // zero. A move with limit 20 gets 19, with limit 330 it keeps 300, and limit 1 gives 1.
  if (limit > 0) seconds = std::min(seconds, std::max<std::uint32_t>(limit - 1, 1));
  return seconds;
}

std::size_t DataInLength(std::size_t requested) {
  return std::min<std::size_t>(requested, kDriverDataCapacity);
}

// The oversize check comes before the open, so such a command is refused the same way whether or
// not the changer can be reached. The CDB must hold at least one byte, because its first selects
// the deadline.
Answer ChangerForwarder::Forward(const Command& command) {
  // A changer's parameter lists are small: more than the driver carries is
  // refused rather than cut.
  if (command.direction == DataDirection::kOut && command.data.size() > kDriverDataCapacity) {
    Answer refused;
    refused.scsi_status = 2;
    refused.sense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x26, 0x00, 0, 0, 0, 0};
    return refused;  // INVALID FIELD IN PARAMETER LIST: more than a changer takes
  }
  if (!adapter_.is_open()) {
    if (DWORD error = adapter_.Open(address_.port); error != 0) {
      Report("cannot open the virtual adapter's host side", error);
      return Unreachable();
    }
  }
  scsi_host::ScsiCommand request;
  request.path_id = address_.bus;
  request.target_id = address_.target;
  request.lun = address_.lun;
  request.cdb.assign(command.cdb.begin(), command.cdb.end());
  // As many sense bytes as the ring's response entry has room for (kSenseBufferSize).
  request.sense_length = 96;
  // The host side's deadline runs at the machine's time scale, the kernel's
  // time-out in real seconds.
  const double scale = platform::TimeScale();
  // A limit of 330 at scale 10 becomes 33, and the deadline then 32. The cap of 86400 keeps the
  // quotient within 32 bits when the scale is very small.
  const std::uint32_t limit =
      limit_ == 0 || scale <= 0 ? limit_
                                : static_cast<std::uint32_t>(std::min(limit_ / scale, 86400.0));
  request.timeout_seconds = HostTimeoutSeconds(command.cdb[0], limit);
  request.direction = command.direction == DataDirection::kIn    ? scsi_host::Direction::kIn
                      : command.direction == DataDirection::kOut ? scsi_host::Direction::kOut
                                                                 : scsi_host::Direction::kNone;
  // One buffer serves both ways: a copy of the command's bytes going out, or zeroed room for the
  // bytes coming in.
  std::vector<std::uint8_t> data = command.direction == DataDirection::kOut
                                       ? command.data
                                       : std::vector<std::uint8_t>(DataInLength(command.data_length));
  if (command.direction == DataDirection::kNone) data.clear();
  scsi_host::ScsiResult result;
  if (DWORD error = adapter_.PassThrough(request, data, &result); error != 0) {
    adapter_.Close();  // reconnect for the next command
    Report("the virtual changer did not answer", error);
    return Unreachable();
  }
  reported_ = false;
  Answer answer;
  answer.scsi_status = result.scsi_status;
  answer.sense = result.sense;
  if (command.direction == DataDirection::kIn) {
    // Cuts off the zero filling that was never written: 36 bytes transferred into a 1024-byte
    // buffer give 36. The minimum means the resize can only shrink.
    data.resize(std::min<std::size_t>(result.transferred, data.size()));
    answer.data = std::move(data);
  }
  return answer;
}

}  // namespace tessera::tcmu
