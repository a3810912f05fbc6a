/*
 * Runs each command for one device and keeps the sense a failure leaves behind. Execute clears the
 * old sense under the device's lock, lets Route pick a backend, then either stores the returned
 * sense or notes that the simulator still holds it. GetSense hands that out once. DeviceFor gives
 * all threads the same Device for one address, so they share its lock, connection and sense.
 */
#include "raw_scsi/device.h"

#include <map>

#include "platform/registry.h"
#include "raw_scsi/sg_device.h"
#include "raw_scsi/simulated_libraries.h"

namespace tessera::cdbxfer {

Outcome Device::Route(const Command& command) {
  if (sim_) {
    if (std::optional<Outcome> out = sim_->ExecuteOnOpen(absl_, command)) return *out;
  }
  std::optional<SimulatedLibrary> lib = FindSimulatedLibrary(absl_);
  // Looked up only when a connection broke: the thread (a host's request
  // worker, which lives long) keeps no store connection open for it.
  reg::ReleaseThreadConnections();
  if (lib) {
    if (!sim_ || sim_->socket() != lib->socket) sim_ = std::make_unique<SimConnection>(lib->socket);
    return sim_->Execute(absl_, command);
  }
  // With the connection gone, a failure that brings no sense is not marked in Execute as waiting
  // at a simulator.
  sim_.reset();
  if (std::optional<std::filesystem::path> node = FindSgNodeForMachine(absl_)) {
    return SgExecute(*node, command);
  }
  return NotDelivered("no device at " + FormatAbsl(absl_));
}

Outcome Device::Execute(const Command& command) {
  std::lock_guard<std::mutex> lock(mu_);
  sense_.reset();
  sense_at_simulator_ = false;
  Outcome out = Route(command);
  if (out.result != 0) {
    if (out.has_sense) {
      sense_ = out.sense;
    } else if (sim_) {
      sense_at_simulator_ = true;
    }
  }
  return out;
}

std::uint32_t Device::Refuse(scsi::SenseCode code) {
  std::lock_guard<std::mutex> lock(mu_);
  sense_ = LocalSense(code);
  sense_at_simulator_ = false;
  return kNotDelivered;
}

std::uint32_t Device::GetSense(std::uint8_t* sense) {
  std::lock_guard<std::mutex> lock(mu_);
  Sense out{};
  std::uint32_t result = 0;
  if (sense_) {
    out = *sense_;
  } else if (sense_at_simulator_) {
    const std::uint8_t cdb[6] = {scsi::kRequestSense, 0, 0, 0, kRawSenseLength, 0};
    Command c;
    c.cdb = cdb;
    c.direction = scsi_wire::Direction::kIn;
    c.data_in = out;
    // Route rather than Execute: mu_ is already held and is not recursive, so Execute must not be
    // called here.
    Outcome o = Route(c);
    if (o.result != 0) {
      result = o.result;
      out = o.has_sense ? o.sense : Sense{};
    } else if (scsi::SenseCodeOf(out) == scsi::SenseCode{}) {
      out = Sense{};  // NO SENSE: there is nothing to report
    }
  }
  sense_.reset();
  sense_at_simulator_ = false;
  std::copy(out.begin(), out.end(), sense);
  return result;
}

BackendKind Device::Backend() {
  std::lock_guard<std::mutex> lock(mu_);
  if (FindSimulatedLibrary(absl_)) return BackendKind::kSimulated;
  if (FindSgNodeForMachine(absl_)) return BackendKind::kScsiGeneric;
  return BackendKind::kNone;
}

Device& DeviceFor(const Absl& absl) {
  struct Table {
    std::mutex mu;
    std::map<Absl, std::unique_ptr<Device>> devices GUARDED_BY(mu);
  };
  // Never destroyed: threads of the host may still call in during exit.
  static Table* table = new Table;
  // Held just for the lookup, so a long command on one device does not block others. The
  // heap-allocated Device stays put as the map grows.
  std::lock_guard<std::mutex> lock(table->mu);
  std::unique_ptr<Device>& d = table->devices[absl];
  if (!d) d = std::make_unique<Device>(absl);
  return *d;
}

}  // namespace tessera::cdbxfer
