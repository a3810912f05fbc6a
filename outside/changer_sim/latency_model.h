// The time a real library takes over each command, so that figures can be
// taken against a library that answers in milliseconds and moves in seconds
// rather than at once.
//
// A model gives each operation code a fixed time and a time per element:
// the element descriptors a READ ELEMENT STATUS reports (its header's
// "number of elements available"), every element of the library for
// INITIALIZE ELEMENT STATUS, none for other commands. Written as
//
//   [realistic|none][,COMMAND=TIME[+TIME/element]]...
//
// COMMAND is tur, request-sense, init, inquiry, mode-select, mode-sense,
// read-buffer, log-sense, move, res, other (every operation code not named
// otherwise) or an operation code as 0xNN; TIME is a decimal number with
// the unit us, ms or s ("1ms", "0.05ms", "6s"). "realistic" is the profile
// below; later items replace the time of what they name, so
// "realistic,move=500ms" is the profile with quicker moves. Times are
// multiplied by $TESSERA_TIME_SCALE when they are spent.
//
// LibraryQueue puts the model in force: with a model, commands reach the
// library one at a time, in the order they arrived (as a real library's
// single command processor takes them), and each holds it for its time;
// without one, commands run at once and side by side as before.
//
// Thread safety: a LatencyModel is immutable once parsed; LibraryQueue's
// Serve and Stop may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "outside/changer_sim/commands.h"
#include "platform/thread_annotations.h"

namespace tessera::changer_sim {

struct CommandTime {
  double fixed_us = 0;
  double per_element_us = 0;
  friend bool operator==(const CommandTime&, const CommandTime&) = default;
};

// The "realistic" profile: TEST UNIT READY, INQUIRY and REQUEST SENSE 1 ms;
// MODE SENSE, LOG SENSE and READ BUFFER 5 ms; MODE SELECT 10 ms; READ
// ELEMENT STATUS 20 ms + 0.05 ms per element; MOVE MEDIUM 6 s;
// INITIALIZE ELEMENT STATUS 20 s + 50 ms per element; anything else 1 ms.
inline constexpr char kRealisticProfile[] = "realistic";

class LatencyModel {
 public:
  // No model: every command takes no time.
  LatencyModel() = default;

  // Parses a model as written above. False with *error naming the item that
  // does not parse; *out is then unchanged.
  static bool Parse(std::string_view text, LatencyModel* out, std::string* error);

  bool enabled() const { return enabled_; }
  const CommandTime& TimeOf(std::uint8_t opcode) const { return times_[opcode]; }
  // The command's time at the current time scale.
  std::chrono::nanoseconds Duration(std::uint8_t opcode, std::uint32_t elements) const;

 private:
  bool enabled_ = false;
  std::array<CommandTime, 256> times_{};
};

// How many elements a command's time counts (see above); `library_elements`
// is every element of the library.
std::uint32_t ElementsOf(std::span<const std::uint8_t> cdb, const Reply& reply,
                         std::uint32_t library_elements);

class LibraryQueue {
 public:
  LibraryQueue(LatencyModel model, std::uint32_t library_elements)
      : model_(std::move(model)), library_elements_(library_elements) {}
  LibraryQueue(const LibraryQueue&) = delete;
  LibraryQueue& operator=(const LibraryQueue&) = delete;

  // Waits for the library's turn, runs `execute` and holds the library for
  // the command's time before returning the reply. Without a model, runs
  // `execute` at once.
  Reply Serve(std::span<const std::uint8_t> cdb, const std::function<Reply()>& execute);

  // Ends every wait for time at once (the commands still answer), so that a
  // stop need not wait for a slow command.
  void Stop();

 private:
  const LatencyModel model_;
  const std::uint32_t library_elements_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
  std::uint64_t serving_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tessera::changer_sim
