// One device of the raw library: the backend its ABSL reaches and the sense
// of its last command, behind one lock per device.
//
// Backend choice, made again whenever there is no open connection: an ABSL
// listed under the simulated libraries goes to that simulator's socket;
// any other goes to the SCSI generic node whose sysfs address matches; with
// neither the command is not delivered.
//
// Sense: a command that fails with sense made here (not delivered, refused
// before sending) or with SG_IO autosense keeps that sense; a command that
// fails at a simulator leaves its sense in the simulator, fetched with
// REQUEST SENSE. GetSense hands the sense out once; any later command
// replaces it.
//
// Thread safety: DeviceFor and every Device method may be called from any
// thread; calls for one device are serialised, different devices run in
// parallel.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/thread_annotations.h"
#include "raw_scsi/absl.h"
#include "raw_scsi/sim_client.h"
#include "raw_scsi/transport.h"

namespace tessera::cdbxfer {

enum class BackendKind : std::uint32_t { kNone = 0, kSimulated = 1, kScsiGeneric = 2 };

class Device {
 public:
  explicit Device(const Absl& absl) : absl_(absl) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Outcome Execute(const Command& command);
  // Records a failure the library decided without sending anything.
  std::uint32_t Refuse(scsi::SenseCode code);
  // Writes kRawSenseLength bytes (zeros when there is no sense) and returns
  // 0, or the result of a REQUEST SENSE that failed.
  std::uint32_t GetSense(std::uint8_t* sense);
  BackendKind Backend();

 private:
  Outcome Route(const Command& command) REQUIRES(mu_);

  const Absl absl_;
  std::mutex mu_;
  std::unique_ptr<SimConnection> sim_ GUARDED_BY(mu_);
  std::optional<Sense> sense_ GUARDED_BY(mu_);
  bool sense_at_simulator_ GUARDED_BY(mu_) = false;
};

// The process's device for `absl`, made on first use and kept for the
// process's life.
Device& DeviceFor(const Absl& absl);

}  // namespace tessera::cdbxfer
