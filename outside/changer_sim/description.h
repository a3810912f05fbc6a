// The library description file: what a simulated library is when it is
// first switched on. Plain text, one setting per line: a key, then its
// values, separated by blanks. '#' starts a comment that runs to the end of
// the line. Numbers are decimal or 0x-prefixed hexadecimal.
//
//   vendor TEXT                 INQUIRY vendor, 1-8 characters (required)
//   product TEXT                INQUIRY product, 1-16 characters (required)
//   revision TEXT               INQUIRY revision, 1-4 characters (required)
//   serial TEXT                 unit serial number, 1-30 letters, digits,
//                               '.', '_' or '-', not starting with '.'
//                               (required; names the state file)
//   transport COUNT FIRST       medium transport elements (pickers), 1-16
//   storage COUNT FIRST         storage elements (slots), COUNT >= 1
//   import_export COUNT FIRST   import/export (mail) elements (default none)
//   data_transfer COUNT FIRST   data transfer elements (drives) (default none)
//   cartridge ADDRESS TAG...    data cartridges with these volume tags, in the
//                               elements from ADDRESS on (storage or
//                               import/export); tags are 1-32 printable
//                               characters without blanks, each used once
//   cleaning ADDRESS TAG        a cleaning cartridge
//   volume_tags yes|no          whether READ ELEMENT STATUS reports volume
//                               tags (no: a library without a reader, VOLTAG
//                               is an invalid field); default yes
//   medium_types yes|no         whether element descriptors carry a medium
//                               type (no: it stays 0); default yes
//   move_time_ms MS             how long one move takes (default 0)
//   initialize_time_ms MS       INITIALIZE ELEMENT STATUS (default: move time)
//   port N                      the SCSI port to take (default: the next free
//                               "Scsi Port N" of the device map); one in the
//                               map already is shared when its "Driver" is
//                               the description's (see registration.h)
//   bus N, target N, lun N      the library's bus, SCSI id and LUN (0-255,
//                               default 0)
//   driver NAME                 the port's "Driver" value (default changer-sim)
//   command_log FILE            append one line per command to FILE (relative
//                               to the machine root, and inside it: no
//                               absolute path, no "..")
//   fault becoming_ready MS     NOT READY, becoming ready, for MS after start
//   fault unit_attention        UNIT ATTENTION once per initiator after start
//                               and after INITIALIZE ELEMENT STATUS
//   fault fail_move N [ASC ASCQ]  the Nth move since start fails with HARDWARE
//                               ERROR (default ASC/ASCQ 0x53/0x00); the
//                               cartridge stays where it was
//   fault slow_move N MS        the Nth move since start takes MS
//
// Element ranges must not overlap and must end below 0x10000.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "outside/changer_sim/commands.h"
#include "outside/changer_sim/library_model.h"
#include "raw_scsi/scsi_codes.h"

namespace tessera::changer_sim {

struct FaultPlan {
  std::uint32_t becoming_ready_ms = 0;
  bool unit_attention = false;
  std::map<std::uint32_t, scsi::SenseCode> failed_moves;  // move number -> sense
  std::map<std::uint32_t, std::uint32_t> slow_moves;      // move number -> ms
};

struct Description {
  Identity identity;
  Geometry geometry;
  Positions cartridges;
  ElementReporting reporting;
  std::uint32_t move_time_ms = 0;
  std::uint32_t initialize_time_ms = 0;
  std::optional<std::uint32_t> port;
  std::uint8_t bus = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  std::string driver = "changer-sim";
  std::string command_log;
  FaultPlan faults;
};

// Parses a description. On failure returns false and sets *error to
// "<file_name>:<line>: <problem>" (or "<file_name>: <problem>" for what is
// missing); *out is then unspecified.
bool ParseDescription(std::string_view text, std::string_view file_name, Description* out,
                      std::string* error);

// Reads and parses the file; an unreadable file is an error naming it.
bool LoadDescription(const std::filesystem::path& file, Description* out, std::string* error);

// Adds one fault given as on a "fault" line without the key, such as
// "fail_move 2"; false with *error on a malformed one.
bool AddFault(std::string_view fault_text, FaultPlan* plan, std::string* error);

}  // namespace tessera::changer_sim
