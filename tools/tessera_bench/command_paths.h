// The three ways a command reaches a library, each bound to one virtual
// library of the layout:
//
//   EntryPath    (a) the request entry called in this process, with a request
//                record laid out as the driver lays it out;
//   AdapterPath  (b) a host request on the virtual adapter "\\.\ScsiN:",
//                through the driver daemon and a PORTLINK worker of the port
//                server process;
//   AdapterRoundTrip  (b) for a target without a library;
//   DirectPath   (c) the raw SCSI command library, straight to the virtual
//                library's physical library, with the same command on the
//                corresponding physical elements.
//
// MOVE MEDIUM moves the library's cartridge between its first slot and its
// drive, back and forth; the three paths of one virtual library share where
// the cartridge is (MoveState).
//
// Thread safety: one path per thread; a MoveState belongs to the one path
// sending at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "emulation/emulator_state.h"
#include "platform/driver_buffer.h"
#include "port_driver/host_client.h"
#include "tools/tessera_bench/library_layout.h"

namespace tessera::bench {

enum class Command { kTestUnitReady, kInquiry, kReadElementStatus, kMoveMedium };

inline constexpr Command kAllCommands[] = {Command::kTestUnitReady, Command::kInquiry,
                                           Command::kReadElementStatus, Command::kMoveMedium};

const char* CommandName(Command command);

struct MoveState {
  bool loaded = false;  // the cartridge is in the drive
};

class CommandPath {
 public:
  virtual ~CommandPath() = default;
  // Sends one command and times the path's part of it. Returns the latency
  // in nanoseconds, or -1 when the command did not end with GOOD status.
  virtual std::int64_t Send(Command command) = 0;
};

class EntryPath final : public CommandPath {
 public:
  // `state` holds the layout's device table and a changer; it outlives the path.
  EntryPath(emulation::EmulatorState& state, const VirtualLibrary& library, MoveState& move);
  std::int64_t Send(Command command) override;

 private:
  emulation::EmulatorState& state_;
  MoveState& move_;
  // Request records as the driver hands them over, one per command (and
  // one per move direction); each request runs on a copy.
  std::vector<std::unique_ptr<DriverBuffer>> requests_;
  std::unique_ptr<DriverBuffer> work_;
};

class AdapterPath final : public CommandPath {
 public:
  // Opens its own connection to the adapter; throws std::runtime_error when
  // it cannot.
  AdapterPath(unsigned scsi_port, const VirtualLibrary& library, MoveState& move);
  std::int64_t Send(Command command) override;

 private:
  const VirtualLibrary library_;
  MoveState& move_;
  scsi_host::HostAdapter adapter_;
  std::vector<std::uint8_t> data_;
};

// (b) with no library behind it: TEST UNIT READY to the adapter's empty
// target, which the request entry refuses at once. What remains is the
// driver daemon and the worker. Any answer of the adapter counts.
class AdapterRoundTrip final : public CommandPath {
 public:
  // Opens its own connection, as AdapterPath does.
  explicit AdapterRoundTrip(unsigned scsi_port);
  std::int64_t Send(Command command) override;  // `command` is not used

 private:
  scsi_host::HostAdapter adapter_;
};

class DirectPath final : public CommandPath {
 public:
  DirectPath(const emulation::Absl& physical, const VirtualLibrary& library, MoveState& move);
  std::int64_t Send(Command command) override;

 private:
  const emulation::Absl absl_;
  const VirtualLibrary library_;
  MoveState& move_;
  std::vector<std::uint8_t> data_;
};

}  // namespace tessera::bench
