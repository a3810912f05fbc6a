/*
 * Keeps what commands to a physical library reveal, so later questions can be answered without
 * asking it again. One function feeds in each outcome, and the others read or fill the kept state.
 * All of them share the DeviceRunTime fields under AnswerLock.
 */
#include "emulation/library_answers.h"

#include <algorithm>

namespace tessera::emulation {

void NoteLibraryOutcome(DeviceRunTime& physical, std::uint32_t result,
                        std::span<const std::uint8_t> sense) {
  platform::CriticalSectionLock hold(physical.AnswerLock);
  physical.ReadinessKnown = true;
  if (result == 0) {
    physical.NotReadySense.reset();
    return;
  }
  // The mask drops the VALID bit, so 0xF0 passes like 0x70. Deferred errors (0x71) stop here,
  // because they describe an earlier command.
  if (sense.size() < kFixedSenseSize || (sense[0] & 0x7F) != 0x70) return;
  const std::uint8_t key = sense[2] & 0x0F;
  if (key == kSenseKeyNotReady && (result & 0xFF) == kStatusCheckCondition) {
    FixedSense kept{};
    std::copy_n(sense.begin(), kept.size(), kept.begin());
    physical.NotReadySense = kept;
  } else if (key == kSenseKeyUnitAttention) {
    physical.InquiryAnswers.clear();
  } else {
    // The library carried out the command's check: it is ready.
    physical.NotReadySense.reset();
  }
}

bool KnownReady(DeviceRunTime& physical, std::optional<FixedSense>* not_ready) {
  platform::CriticalSectionLock hold(physical.AnswerLock);
  *not_ready = physical.NotReadySense;
  return physical.ReadinessKnown && !physical.NotReadySense;
}

std::optional<std::vector<std::uint8_t>> KeptInquiry(DeviceRunTime& physical, std::uint16_t key) {
  platform::CriticalSectionLock hold(physical.AnswerLock);
  const auto it = physical.InquiryAnswers.find(key);
  if (it == physical.InquiryAnswers.end()) return std::nullopt;
  // Copied out while the lock is held, so a unit attention clearing the map cannot invalidate the
  // caller's answer.
  return it->second;
}

void KeepInquiry(DeviceRunTime& physical, std::uint16_t key, std::span<const std::uint8_t> answer) {
  platform::CriticalSectionLock hold(physical.AnswerLock);
  physical.InquiryAnswers[key].assign(answer.begin(), answer.end());
}

}  // namespace tessera::emulation
