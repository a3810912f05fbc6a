/*
 * Builds the outcomes and sense that the library makes itself, and turns a command's timeout into
 * the time a backend waits.
 */
#include "raw_scsi/transport.h"

#include <algorithm>

#include "platform/clock.h"

namespace tessera::cdbxfer {

Sense LocalSense(scsi::SenseCode code) {
  Sense s{};
  scsi::FixedSense fixed = scsi::MakeFixedSense(code);
  std::copy(fixed.begin(), fixed.end(), s.begin());
  return s;
}

Outcome NotDelivered(std::string why, scsi::SenseCode code) {
  Outcome o;
  o.result = kNotDelivered;
  o.has_sense = true;
  o.sense = LocalSense(code);
  o.error = std::move(why);
  return o;
}

std::chrono::nanoseconds AnswerWait(std::uint32_t timeout_seconds) {
  // Widened before multiplying: 5,000,000 s is 5,000,000,000 ms, which overflows 32 bits. The cap
  // stays one below 0xFFFFFFFF, the Win32 INFINITE value.
  std::uint64_t ms = std::uint64_t{timeout_seconds} * 1000;
  auto scaled = platform::ScaledWait(static_cast<DWORD>(std::min<std::uint64_t>(ms, 0xFFFFFFFE)));
  return std::max<std::chrono::nanoseconds>(scaled, std::chrono::seconds(10));
}

}  // namespace tessera::cdbxfer
