/*
 * Executes SCSI commands against a simulated media changer's in-memory state and its state file.
 * Execute finds the sending initiator and hands the request to Dispatch, which settles sense, unit
 * attentions and readiness before it runs a command; the sense of a CHECK CONDITION is kept for
 * the initiator unless it asked for autosense. Changes to the saved state are made on a copy,
 * written to disk and only then published. Methods that need both locks take mechanism_mu_ before
 * mu_, so those entered with mu_ held release it first and return with it held again.
 */
#include "outside/changer_sim/changer.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <utility>

#include "platform/clock.h"

namespace tessera::changer_sim {
namespace {

// Shorter sense is padded with zeros to the fixed length, longer sense is cut.
scsi::FixedSense ToFixed(const std::vector<std::uint8_t>& sense) {
  scsi::FixedSense s{};
  std::copy_n(sense.begin(), std::min(sense.size(), s.size()), s.begin());
  return s;
}

}  // namespace

Changer::Changer(Description description, SavedState state, std::filesystem::path state_file)
    : description_(std::move(description)),
      state_file_(std::move(state_file)),
      ready_at_(std::chrono::steady_clock::now() +
                platform::ScaledWait(description_.faults.becoming_ready_ms)),
      state_(std::move(state)) {
  // The move count carries on from the saved state. Generation 1 is ahead of a new initiator's
  // attention_seen of 0, so each initiator gets the power-on attention once.
  counters_.moves = state_.moves;
  if (description_.faults.unit_attention) {
    attention_generation_ = 1;
    attention_code_ = scsi::kSensePowerOnReset;
  }
}

bool Changer::Ready() const { return std::chrono::steady_clock::now() >= ready_at_; }

// Returns a copy taken under mu_; a move still under way shows its old positions.
Positions Changer::PositionsNow() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.positions;
}

bool Changer::SetAddress(const cdbxfer::Absl& absl, std::string* error) {
  // Holding the mechanism keeps this from falling inside a move, whose earlier copy of state_
  // would otherwise put the old address back when it is published.
  std::lock_guard<std::mutex> mechanism(mechanism_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  if (state_.address == absl && std::filesystem::exists(state_file_)) return true;
  SavedState next = state_;
  next.address = absl;
  if (!SaveState(state_file_, next, error)) return false;
  state_ = std::move(next);
  return true;
}

void Changer::Stop() {
  // stop_mu_ is separate from the other two locks, so Stop gets through while a move holds the
  // mechanism.
  std::lock_guard<std::mutex> lock(stop_mu_);
  stopping_ = true;
  stop_cv_.notify_all();
}

bool Changer::Work(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(stop_mu_);
  // wait_for returns the predicate's value, true once stopped. stopping_ is never cleared, so each
  // later Work fails at once, even for 0 ms.
  return !stop_cv_.wait_for(lock, platform::ScaledWait(ms), [&] { return stopping_; });
}

Reply Changer::Execute(const Request& r) {
  std::unique_lock<std::mutex> lock(mu_);
  // Map entries keep their address when others are inserted and none is erased here, so the
  // pointer stays valid while Dispatch lets go of mu_.
  Initiator* who = &initiators_[r.initiator];
  Reply reply = Dispatch(r, &who, lock);
  if (reply.status == scsi::kCheckCondition && !r.autosense) who->sense = ToFixed(reply.sense);
  return reply;
}

Reply Changer::Dispatch(const Request& r, Initiator** initiator,
                        std::unique_lock<std::mutex>& lock) {
  Initiator* who = *initiator;
  if (r.cdb.empty()) return CdbError(0);
  const std::uint8_t op = r.cdb[0];
  const CommandInfo* info = FindCommand(op);
  const bool here = r.path_id == description_.bus && r.target_id == description_.target &&
                    r.lun == description_.lun;

  if (op == scsi::kRequestSense) {
    // Taken out before the CDB is checked, so even a malformed REQUEST SENSE uses up the kept
    // sense.
    std::optional<scsi::FixedSense> pending = std::exchange(who->sense, std::nullopt);
    if (auto err = CheckCdb(*info, r.cdb, r.data_in_capacity, r.data_out.size())) return *err;
    if (!here) return CheckCondition(scsi::kSenseLunNotSupported);
    // Kept sense goes first; an unseen attention waits for a later command. Reporting it here
    // marks it seen, so the next command is not refused for it.
    if (!pending && who->attention_seen < attention_generation_) {
      pending = scsi::MakeFixedSense(attention_code_);
      who->attention_seen = attention_generation_;
    }
    if (!pending && !Ready()) pending = scsi::MakeFixedSense(scsi::kSenseBecomingReady);
    return RequestSense(pending, r.cdb);
  }
  // Any other command ends the sense of the one before.
  who->sense.reset();
  if (!here) {
    if (op == scsi::kInquiry && !CheckCdb(*info, r.cdb, r.data_in_capacity, r.data_out.size())) {
      return InquiryNoUnit(r.cdb);
    }
    return CheckCondition(scsi::kSenseLunNotSupported);
  }
  // The refused command does not run and must be sent again. Only the latest attention is kept: an
  // initiator at 0 with the generation at 2 is refused once, with the newest code, and then stands
  // at 2. INQUIRY passes and leaves the attention pending.
  if (op != scsi::kInquiry && who->attention_seen < attention_generation_) {
    who->attention_seen = attention_generation_;
    return CheckCondition(attention_code_);
  }
  if (info == nullptr) {
    return CheckCondition(scsi::kSenseInvalidOpcode, scsi::FieldPointer{true, 0, 7});
  }
  if (auto err = CheckCdb(*info, r.cdb, r.data_in_capacity, r.data_out.size())) return *err;
  // Checked after the CDB, so a malformed command is told of its own error even during the
  // becoming-ready period.
  if (op != scsi::kInquiry && !Ready()) return CheckCondition(scsi::kSenseBecomingReady);

  const Geometry& g = description_.geometry;
  switch (op) {
    case scsi::kTestUnitReady:
      return Reply{};
    case scsi::kInquiry:
      return Inquiry(description_.identity, counters_, r.cdb);
    case scsi::kModeSense6:
      return ModeSense(g, r.cdb);
    case scsi::kModeSelect6:
      return ModeSelect(g, r.cdb, r.data_out);
    case scsi::kReadElementStatus:
      return ReadElementStatus(g, state_.positions, r.cdb, description_.identity.serial,
                               description_.reporting);
    case scsi::kModeSense10:
      return ModeSense10(g, r.cdb);
    case scsi::kPreventAllowMediumRemoval:
      // Nothing to lock: the mail slots have no door.
      if ((r.cdb[4] & 0x03) > 1) return CdbError(4, 1);
      return Reply{};
    case scsi::kPositionToElement:
      return PositionToElement(g, r.cdb);
    case scsi::kExchangeMedium:
      return Move(r, lock);
    case scsi::kInitializeElementStatusWithRange: {
      if (auto refused = CheckInitializeRange(g, r.cdb)) return *refused;
      // A range costs the robot its share of the whole inventory: it scans
      // only those elements.
      const std::uint32_t all = g.transport.count + g.storage.count + g.import_export.count +
                                g.data_transfer.count;
      // With 40 elements in all, a range of 10 costs 0.25 of the full time and a range of 100 is
      // capped at 1.0. With bit 0 of byte 1 clear the whole inventory is scanned.
      const std::uint32_t asked = (r.cdb[1] & 0x01) ? scsi::Be16(&r.cdb[6]) : all;
      return InitializeElementStatus(r.initiator, lock,
                                     all == 0 ? 1.0 : std::min(1.0, double(asked) / all));
    }
    case scsi::kLogSense:
      return LogSense(counters_, r.cdb);
    case scsi::kReadBuffer:
      return ReadBuffer(description_.identity, counters_, r.cdb);
    case scsi::kMoveMedium:
      return Move(r, lock);
    case scsi::kInitializeElementStatus:
      return InitializeElementStatus(r.initiator, lock, 1.0);
    case scsi::kSimulatedStationCycle:
      return StationCycle(r.data_out.first(scsi::Be16(&r.cdb[7])), lock);
  }
  // Reached by an opcode that the command table knows but the switch has no case for.
  return CheckCondition(scsi::kSenseInvalidOpcode, scsi::FieldPointer{true, 0, 7});
}

Reply Changer::Move(const Request& r, std::unique_lock<std::mutex>& lock) {
  // Waiting for the mechanism with mu_ held would stall every other command and break the lock
  // order. The plan is made only once both locks are held, since an earlier move may have changed
  // the positions.
  lock.unlock();
  std::lock_guard<std::mutex> mechanism(mechanism_mu_);
  lock.lock();
  const bool exchange = r.cdb[0] == scsi::kExchangeMedium;
  std::variant<MovePlan, Reply> plan = MovePlan{};
  std::variant<ExchangePlan, Reply> exchange_plan = ExchangePlan{};
  if (exchange) {
    exchange_plan = PlanExchange(description_.geometry, state_.positions, r.cdb);
    if (Reply* refused = std::get_if<Reply>(&exchange_plan)) return std::move(*refused);
  } else {
    plan = PlanMove(description_.geometry, state_.positions, r.cdb);
    if (Reply* refused = std::get_if<Reply>(&plan)) return std::move(*refused);
  }
  // The copy stays current after mu_ is released, because whatever replaces state_ also holds the
  // mechanism.
  SavedState next = state_;
  lock.unlock();

  // Counts from 1 since this object was made, moves and exchanges alike, and picks the injected
  // faults: key 3 hits the third one started. Refused plans have returned already and use up no
  // number.
  const std::uint32_t number = ++moves_started_;
  const FaultPlan& faults = description_.faults;
  auto slow = faults.slow_moves.find(number);
  std::uint32_t ms = slow != faults.slow_moves.end() ? slow->second : description_.move_time_ms;
  Reply reply;
  // A failing move still takes its full time first, and a stop outranks an injected fault.
  if (!Work(ms)) {
    reply = CheckCondition(scsi::kSenseMechanicalPositioning);
  } else if (auto fault = faults.failed_moves.find(number); fault != faults.failed_moves.end()) {
    reply = CheckCondition(fault->second);
  } else {
    if (exchange) {
      ApplyExchange(description_.geometry, std::get<ExchangePlan>(exchange_plan), &next.positions);
    } else {
      ApplyMove(description_.geometry, std::get<MovePlan>(plan), &next.positions);
    }
    ++next.moves;
    std::string error;
    if (!SaveState(state_file_, next, &error)) {
      std::cerr << "changer-sim: " << error << "\n";
      reply = CheckCondition(scsi::kSenseInternalTargetFailure);
    }
  }

  lock.lock();
  if (reply.status == scsi::kGood) {
    state_ = std::move(next);
    counters_.moves = state_.moves;
  } else {
    // Counts moves that were started and then failed, not plans refused above.
    ++counters_.failed_moves;
  }
  return reply;
}

Reply Changer::InitializeElementStatus(pid_t initiator, std::unique_lock<std::mutex>& lock,
                                       double share) {
  lock.unlock();
  std::lock_guard<std::mutex> mechanism(mechanism_mu_);
  // Rounded up, so a small share of a nonzero time still takes at least 1 ms: a third of 1000 ms
  // gives 334.
  const auto time_ms = static_cast<std::uint32_t>(
      std::ceil(static_cast<double>(description_.initialize_time_ms) * share));
  bool done = Work(time_ms);
  lock.lock();
  if (description_.faults.unit_attention) {
    // Every other initiator learns that the inventory may have changed.
    ++attention_generation_;
    attention_code_ = scsi::kSenseMediumMayHaveChanged;
    // The sender caused this attention, so it is marked as having seen it. This happens even when
    // the scan was cut short by Stop.
    initiators_[initiator].attention_seen = attention_generation_;
  }
  return done ? Reply{} : CheckCondition(scsi::kSenseInternalTargetFailure);
}

Reply Changer::StationCycle(std::span<const std::uint8_t> data, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::lock_guard<std::mutex> mechanism(mechanism_mu_);
  lock.lock();
  const Geometry& g = description_.geometry;
  // All entries or none: each edits this copy, and a refusal at any entry returns before it is
  // saved or published.
  SavedState next = state_;
  // An empty list passes; it moves nothing but still writes the state and raises the attention.
  if (data.size() % kStationEntryBytes != 0) return CheckCondition(scsi::kSenseParameterListLength);
  for (std::size_t at = 0; at < data.size(); at += kStationEntryBytes) {
    const std::uint16_t address = scsi::Be16(&data[at]);
    const std::uint8_t action = data[at + 2];
    // Points the sense at the offending byte, counted from the start of the whole list: a bad
    // action in the second entry gives kStationEntryBytes + 2.
    const auto field = [&](std::size_t byte) {
      return CheckCondition(scsi::kSenseInvalidFieldInParameters,
                            scsi::FieldPointer{false, static_cast<std::uint16_t>(at + byte), {}});
    };
    if (!g.import_export.Contains(address)) return field(0);
    if (action == kStationTakeOut) {
      auto it = next.positions.find(address);
      if (it == next.positions.end()) return field(0);
      Cartridge c = it->second;
      c.source.reset();
      // Entries apply in order, so a cartridge taken out here can be put into another slot by a
      // later entry of the same list.
      next.outside.push_back(std::move(c));
      next.positions.erase(it);
    } else if (action == kStationPutIn) {
      // The tag fills 32 bytes, padded with spaces or NULs that are trimmed before comparing:
      // "ABC001" and 26 spaces match the volume tag "ABC001".
      std::string tag(reinterpret_cast<const char*>(&data[at + 4]), 32);
      while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\0')) tag.pop_back();
      auto held = std::find_if(next.outside.begin(), next.outside.end(),
                               [&](const Cartridge& c) { return c.volume_tag == tag; });
      if (next.positions.count(address) != 0) return field(0);
      if (held == next.outside.end()) return field(4);  // only what the operator holds
      // Copied in before the erase, which invalidates `held`.
      next.positions.emplace(address, *held);
      next.outside.erase(held);
    } else {
      return field(2);
    }
  }
  if (std::string error; !SaveState(state_file_, next, &error)) {
    std::cerr << "changer-sim: " << error << "\n";
    return CheckCondition(scsi::kSenseInternalTargetFailure);
  }
  state_ = std::move(next);
  // Every initiator learns that the mail slots were opened.
  ++attention_generation_;
  // The sender is not exempt, unlike after INITIALIZE ELEMENT STATUS, and the unit_attention
  // setting is not consulted.
  attention_code_ = scsi::kSenseImportExportAccessed;
  return Reply{};
}

}  // namespace tessera::changer_sim
