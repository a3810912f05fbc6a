// The one way every tool names a device:
//
//   B:b:T:L          the device at board (SCSI port), bus, target and LUN, as
//                    `tessera-scsi list` and `tessera devices` print it; on
//                    the virtual adapter's port that is a virtual changer
//   DEVICE5, 5       the device of the tape engine's section DEVICE5, at the
//                    address its "Info" value gives
//   virtual:P:T      target T (bus 0, LUN 0) of the virtual adapter with
//   virtual:P:b:T:L  SCSI port P (the older form, still taken)
//   raw:B:b:T:L      B:b:T:L, always through the raw SCSI library
//
// Parsing is pure; resolving an engine number or telling the virtual adapter's
// port reads the machine's registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::tools {

struct DeviceAddress {
  enum class Kind {
    kScsi,          // board:bus:target:lun, the device map decides the path
    kRaw,           // through the raw SCSI library whatever the port
    kVirtual,       // through the driver's host side: board is the SCSI port
    kEngineDevice,  // the tape engine's device `device`
  };
  Kind kind = Kind::kScsi;
  std::uint32_t board = 0, bus = 0, target = 0, lun = 0;
  std::uint32_t device = 0;
};

// A sentence listing the forms, for help texts and errors.
inline constexpr char kAddressForms[] =
    "B:b:T:L (board, bus, target, LUN, as 'tessera-scsi list' prints it), DEVICEn or n (the "
    "tape engine's device n), or virtual:PORT:TARGET";

// Nothing, with *error, for text of none of the forms or numbers out of range.
std::optional<DeviceAddress> ParseDeviceAddress(std::string_view text, std::string* error);

// "B:b:T:L".
std::string FormatAddress(std::uint32_t board, std::uint32_t bus, std::uint32_t target,
                          std::uint32_t lun);

// The address of the tape engine's device `device` (kScsi), from its section.
// Nothing, with *error, when there is no such section or it has no address.
std::optional<DeviceAddress> EngineDeviceAddress(std::uint32_t device, std::string* error);

// The "Driver" value of the virtual SCSI adapter's port in the device map.
inline constexpr std::string_view kVirtualAdapterDriver = "QXShared";

// True when "Scsi Port `port`" of the device map is the virtual adapter's.
bool IsVirtualAdapterPort(std::uint32_t port);

}  // namespace tessera::tools
