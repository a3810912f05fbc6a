// The simulated library as one SCSI logical unit: the command set over the
// library's state, with what a real unit adds around it: sense data kept per
// initiator until its next command (REQUEST SENSE hands it out), unit
// attentions, a becoming-ready period, a mechanism that takes time per move,
// injected move failures, and the state file written after every move.
//
// A move changes the positions only after the mechanism's time has passed
// and the new state is on disk; a move that fails (injected fault, state not
// written) leaves every cartridge where it was.
//
// Thread safety: Execute may be called from many threads at once. MOVE
// MEDIUM, EXCHANGE MEDIUM and INITIALIZE ELEMENT STATUS (with or without
// range) use the mechanism one at a time;
// every other command answers at once, also while the mechanism works.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "outside/changer_sim/commands.h"
#include "outside/changer_sim/description.h"
#include "outside/changer_sim/state_file.h"
#include "platform/thread_annotations.h"
#include "raw_scsi/absl.h"

namespace tessera::changer_sim {

class Changer {
 public:
  // `state` is where the cartridges are now (from the state file or the
  // description); `state_file` receives every change.
  Changer(Description description, SavedState state, std::filesystem::path state_file);
  Changer(const Changer&) = delete;
  Changer& operator=(const Changer&) = delete;

  struct Request {
    pid_t initiator = 0;
    std::uint8_t path_id = 0;
    std::uint8_t target_id = 0;
    std::uint8_t lun = 0;
    std::span<const std::uint8_t> cdb;
    std::span<const std::uint8_t> data_out;
    std::uint32_t data_in_capacity = 0;
    // The sense goes back with the reply (autosense) and is not kept.
    bool autosense = false;
  };

  Reply Execute(const Request& request);

  // Makes a waiting mechanism give up, so that a stop need not wait for a
  // slow move; the move then fails and changes nothing.
  void Stop();

  // Records the library's address in the state file (at once, when it
  // changed); false with *error when the file cannot be written.
  bool SetAddress(const cdbxfer::Absl& absl, std::string* error);

  const Description& description() const { return description_; }
  Positions PositionsNow();

 private:
  struct Initiator {
    std::optional<scsi::FixedSense> sense;
    std::uint64_t attention_seen = 0;
  };

  Reply Dispatch(const Request& request, Initiator** initiator, std::unique_lock<std::mutex>& lock)
      REQUIRES(mu_);
  Reply Move(const Request& request, std::unique_lock<std::mutex>& lock) REQUIRES(mu_);
  // `share`: the part of the whole inventory's time it takes (a range's
  // elements of all).
  Reply InitializeElementStatus(pid_t initiator, std::unique_lock<std::mutex>& lock, double share)
      REQUIRES(mu_);
  // The operator opens the mail slots' door, takes cartridges out and puts
  // cartridges in (see StationCycle in commands.h), and closes it.
  Reply StationCycle(std::span<const std::uint8_t> data, std::unique_lock<std::mutex>& lock)
      REQUIRES(mu_);
  // Waits `ms` of mechanism time; false when Stop came first.
  bool Work(std::uint32_t ms);
  bool Ready() const;

  const Description description_;
  const std::filesystem::path state_file_;
  const std::chrono::steady_clock::time_point ready_at_;

  std::mutex mechanism_mu_ ACQUIRED_BEFORE(mu_);  // held for a whole move
  std::uint32_t moves_started_ GUARDED_BY(mechanism_mu_) = 0;

  std::mutex mu_;
  SavedState state_ GUARDED_BY(mu_);
  Counters counters_ GUARDED_BY(mu_);
  std::map<pid_t, Initiator> initiators_ GUARDED_BY(mu_);
  std::uint64_t attention_generation_ GUARDED_BY(mu_) = 0;
  scsi::SenseCode attention_code_ GUARDED_BY(mu_);

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ GUARDED_BY(stop_mu_) = false;
};

}  // namespace tessera::changer_sim
