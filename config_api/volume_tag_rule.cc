/*
 * Keeps an optional volume-tag rule for each virtual library in the open table's map, keyed by
 * device number. Both calls need a table with devices in use and an entry of that number marked
 * virtual, which IsVirtualLibrary looks up in the device array, before they touch the map. Setting
 * raises ConfigurationChanged only when the map really changed.
 */
#include "config_api/volume_tag_rule.h"

#include <cstring>
#include <string>

#include "config_api/result_codes.h"
#include "config_store/trace_log.h"
#include "config_store/volume_tag_rules.h"
#include "platform/win32_types.h"

namespace tessera::partcfg {
namespace {

bool IsVirtualLibrary(const SetupContext& context, std::uint16_t n) {
  for (std::uint32_t i = 0; i < DevicesInUse(context); ++i) {
    const TesseraDeviceInfo& entry = context.Table.Devices[i];
    if (entry.DeviceNumber == n) return entry.VirtualState == kVirtualStateVirtual;
  }
  return false;
}

}  // namespace

std::uint32_t SetVolumeTagRule(PartcfgState& state, std::uint32_t device_number,
                               std::string_view rule) {
  SetupContext& context = state.Context;
  if (!HasTable(context) || DevicesInUse(context) == 0) return kResultNoMatchingDevice;
  const auto n = static_cast<std::uint16_t>(device_number);
  if (!IsVirtualLibrary(context, n)) return kResultDeviceNotFound;
  if (!rule.empty() && !ValidVolumeTagRule(rule)) return ERROR_INVALID_PARAMETER;
  auto& rules = context.Table.VolumeTagRules;
  const auto it = rules.find(n);
  if (rule.empty()) {
    // Removing an absent rule, like storing an equal one below, succeeds without raising the flag.
    if (it == rules.end()) return 0;
    rules.erase(it);
  } else {
    if (it != rules.end() && it->second == rule) return 0;
    rules[n] = std::string(rule);
  }
  TraceLog("*** Volume tag rule of DEVICE%d set to \"%s\".", n, std::string(rule).c_str());
  state.ConfigurationChanged = true;
  return 0;
}

std::uint32_t GetVolumeTagRule(const PartcfgState& state, std::uint32_t device_number, char* text,
                               std::uint32_t size) {
  const SetupContext& context = state.Context;
  if (!HasTable(context) || DevicesInUse(context) == 0) return kResultNoMatchingDevice;
  if (text == nullptr || size == 0) return kResultNoRecord;
  const auto n = static_cast<std::uint16_t>(device_number);
  if (!IsVirtualLibrary(context, n)) return kResultDeviceNotFound;
  const auto it = context.Table.VolumeTagRules.find(n);
  const std::string rule = it == context.Table.VolumeTagRules.end() ? "" : it->second;
  // The terminator counts too: a rule of 5 characters needs a size of 6, and at 5 the call fails
  // with `text` untouched.
  if (rule.size() + 1 > size) return ERROR_INSUFFICIENT_BUFFER;
  // Clearing the whole buffer supplies the terminator, which the copy below does not write.
  std::memset(text, 0, size);
  std::memcpy(text, rule.data(), rule.size());
  return 0;
}

}  // namespace tessera::partcfg
