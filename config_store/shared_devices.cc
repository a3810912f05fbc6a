/*
 * Keeps one process-wide flag that says whether device sharing is on, and answers two stateless
 * questions, about driver names and device types. The flag is filled from MEDIAKIT in two steps, a
 * query and then the record itself, and stays off if either fails. Until ReadSharedDeviceMode has
 * run it is off, so callers must refresh it before they rely on it.
 */
#include "config_store/shared_devices.h"

#include <array>
#include <atomic>
#include <cstring>

#include "config_store/device_info.h"
#include "config_store/registry_values.h"
#include "outside/mediakit/mediakit.h"

namespace tessera {
namespace {

constexpr std::uint32_t kDeviceSharingCode = 65;
constexpr std::size_t kQueryBufferSize = 52;
constexpr std::uint32_t kSettingsRecordSize = 76;
constexpr std::size_t kSharedRulesOffset = 24;

// Tested in this order.
constexpr std::array<std::string_view, 14> kSharedAdapterDrivers = {
    "AFC9XXX", "hhba5000", "hhba5100", "AFCW2K", "CPQKGPSA", "cpqcissm", "cpqfcalm",
    "JNI116X", "ql2100",   "ql2200",   "ql2300", "elxsli2",  "LPXNDS",   "lp6nds35",
};

std::atomic<bool> shared_device_mode{false};

}  // namespace

bool SharedDeviceMode() { return shared_device_mode.load(std::memory_order_relaxed); }

int ReadSharedDeviceMode() {
  shared_device_mode.store(false, std::memory_order_relaxed);
  std::uint8_t query[kQueryBufferSize] = {};
  if (mediakit::QuerySetting(kDeviceSharingCode, query) != 0) return 1;
  std::uint8_t record[kSettingsRecordSize] = {};
  std::uint32_t length = kSettingsRecordSize;
  if (mediakit::ReadSettingRecord(0, kDeviceSharingCode, record, &length) != 0) return 1;
  std::uint32_t rules = 0;
  // Bytes 24 to 27 of the 76 are copied out, as a byte array need not be aligned for a 32-bit
  // read.
  std::memcpy(&rules, record + kSharedRulesOffset, sizeof rules);
  if (rules != 0) shared_device_mode.store(true, std::memory_order_relaxed);
  return 0;
}

bool IsSharedAdapterDriver(std::string_view driver) {
  for (std::string_view shared : kSharedAdapterDrivers) {
    if (SameTextIgnoringCase(driver, shared)) return true;
  }
  return false;
}

bool IsClassifiedDeviceType(std::uint16_t type) {
  return type == 5 || type == kTypeTapeLibrary || type == 13;
}

}  // namespace tessera
