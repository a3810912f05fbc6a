/*
 * Turns a result code into the sentence shown to an administrator. ErrorText looks up the low 16
 * bits in a table that starts at 1200; codes outside it get a sentence chosen by a switch, with
 * the number appended.
 */
#include "config_api/result_codes.h"

#include <array>
#include <string_view>

namespace tessera::partcfg {
namespace {

constexpr std::uint32_t kFirstCode = 1200;

// Indexed by code minus kFirstCode, so the order carries the meaning: entry 4 is the text of 1204.
// The fifteenth entry is one text in adjacent literals, without commas between them.
constexpr std::array<std::string_view, 16> kTexts = {
    "Unable to create Adapter UID",
    "Unable to install the driver",
    "Unable to find devices",
    "Invalid memory accessed",
    "The selected library is not fully configured",
    "Unable to open file %s",
    "Device number is not found",
    "Matching devices was not found",
    "Maximum drive limit for the selected library has been reached",
    "Maximum slots limit for the selected library has been reached",
    "Invalid file handle",
    "Please assign at least one drive to the selected library",
    "Please assign at least one slot for the selected library",
    "The selected library is not properly configured.",
    "If you want to assign all the drives for this Virtual Library, you must assign all the "
    "slots.\nIf you want to assign all the slots for this Virtual Library, you must assign all "
    "the drives.",
    "A different library has been selected. Only one library can be configured at a time.",
};

}  // namespace

std::string ErrorText(std::uint32_t code) {
  // 0x800704B4 has the low half 0x04B4, which is 1204, so it gets the text at index 4.
  const std::uint32_t low = code & 0xFFFF;
  if (low >= kFirstCode && low < kFirstCode + kTexts.size()) {
    return std::string(kTexts[low - kFirstCode]);
  }
  // Built from the unmasked code, so the bits dropped for the lookup still reach the reader.
  const std::string number = " (result " + std::to_string(code) + ")";
  // The device section codes the store passes through.
  switch (low) {
    case 3:
      return "a device section of the tape engine has no \"Info\" value; 'tessera-engine-config "
             "list' shows the sections" +
             number;
    case 214:
      return "a device section of the tape engine could not be written; 'tessera store check' "
             "says whether the registry store is usable" +
             number;
    case 219:
      return "a device section's \"Info\" value lacks a field; 'tessera-engine-config list' "
             "shows the sections" +
             number;
    default:
      return "the configuration API failed for a reason it has no text for; 'tessera trace on' "
             "and the command again write the reason to TESSERA.LOG" +
             number;
  }
}

}  // namespace tessera::partcfg
