/*
 * Fills a zeroed fixed-format record, so bytes it does not set read as zero.
 */
#include "emulation/sense_data.h"

namespace tessera::emulation {

FixedSense MakeFixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  FixedSense sense{};
  sense[0] = 0x70;
  sense[2] = key;
  sense[7] = kFixedSenseSize - 8;
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

}  // namespace tessera::emulation
