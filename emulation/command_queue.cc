/*
 * Keeps tickets in arrival order; the front one has the turn until its Leave wakes the waiters to
 * check again.
 */
#include "emulation/command_queue.h"

#include <algorithm>

namespace tessera::emulation {

bool CommandQueue::Join(Ticket* ticket) {
  std::lock_guard lock(mu_);
  if (tickets_.size() >= depth_) return false;
  *ticket = next_++;
  tickets_.push_back(*ticket);
  return true;
}

bool CommandQueue::AwaitTurn(Ticket ticket, std::optional<Clock::time_point> until) {
  std::unique_lock lock(mu_);
  // A ticket not in the queue never matches, so without a deadline its wait would not end.
  auto first = [&] { return !tickets_.empty() && tickets_.front() == ticket; };
  if (!until) {
    cv_.wait(lock, first);
    return true;
  }
  // A deadline already past still yields true for a ticket at the head.
  return cv_.wait_until(lock, *until, first);
}

void CommandQueue::Leave(Ticket ticket) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(tickets_.begin(), tickets_.end(), ticket);
    // A repeated Leave changes nothing and wakes no one.
    if (it == tickets_.end()) return;
    tickets_.erase(it);
  }
  // Whoever is first now may be any of the waiters.
  cv_.notify_all();
}

std::size_t CommandQueue::size() const {
  std::lock_guard lock(mu_);
  return tickets_.size();
}

}  // namespace tessera::emulation
