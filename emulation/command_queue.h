// The queue of one virtual library's commands that change its elements
// (moves, exchanges, inventories, positioning, medium removal): they run one
// at a time in the order they came, as a changer's command queue holds them,
// while the library's questions (TEST UNIT READY, INQUIRY, READ ELEMENT
// STATUS, ...) do not queue at all. A command that waits its turn holds no
// lock, so a long command at the head (a load waiting for the shared
// cleaning cartridge) keeps only the commands behind it waiting.
//
// The queue holds at most `depth` commands, the running one included: the
// driver hands a worker at most kRequestsPerTarget requests of one changer at
// a time, and a depth below that leaves a worker for the questions.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>


namespace tessera::emulation {

class CommandQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Ticket = std::uint64_t;

  explicit CommandQueue(std::size_t depth) : depth_(depth) {}
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Joins the end of the queue: true with *ticket set, or false (nothing
  // changed) when the queue holds `depth` commands already.
  bool Join(Ticket* ticket);
  // Waits until `ticket` is at the head of the queue, or until `until` has
  // passed (never, when none is given). False on time-out: the ticket is
  // still in the queue and must still Leave.
  bool AwaitTurn(Ticket ticket, std::optional<Clock::time_point> until);
  // Takes `ticket` out of the queue, at its head or not.
  void Leave(Ticket ticket);

  // The commands in the queue, running or waiting.
  std::size_t size() const;

 private:
  const std::size_t depth_;
  // Guards the two below (std::mutex carries no annotations for the analysis).
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ticket> tickets_;  // in order of arrival
  Ticket next_ = 0;
};

// A command's place in its virtual library's queue, for its scope.
class QueuedCommand {
 public:
  // Joins `queue`; joined() tells whether it could.
  explicit QueuedCommand(CommandQueue& queue) : queue_(queue), joined_(queue.Join(&ticket_)) {}
  ~QueuedCommand() {
    if (joined_) queue_.Leave(ticket_);
  }
  QueuedCommand(const QueuedCommand&) = delete;
  QueuedCommand& operator=(const QueuedCommand&) = delete;

  bool joined() const { return joined_; }
  // CommandQueue::AwaitTurn for this command; false when it did not join.
  bool AwaitTurn(std::optional<CommandQueue::Clock::time_point> until) {
    return joined_ && queue_.AwaitTurn(ticket_, until);
  }

 private:
  CommandQueue& queue_;
  CommandQueue::Ticket ticket_ = 0;
  const bool joined_;
};

}  // namespace tessera::emulation
