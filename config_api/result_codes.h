// The result codes of the configuration API and the texts an administrator
// sees for them. The exports return 0 for success, one of these codes, or a
// Win32 error passed through; the wizard and the `tessera` command show
// every result with ErrorText.
#pragma once

#include <cstdint>
#include <string>

namespace tessera::partcfg {

inline constexpr std::uint32_t kResultAdapterUid = 1200;
inline constexpr std::uint32_t kResultDriverInstall = 1201;
inline constexpr std::uint32_t kResultNoValidDevice = 1202;  // from the configuration load
inline constexpr std::uint32_t kResultNoRecord = 1203;       // the caller passed no record
inline constexpr std::uint32_t kResultNoLibrary = 1204;      // no tape library with drives
inline constexpr std::uint32_t kResultTraceFile = 1205;      // the trace writer's own
inline constexpr std::uint32_t kResultDeviceNotFound = 1206;
// The table is empty (device queries); the drives asked for are not among
// the library's remaining drives, or are repeated (creation).
inline constexpr std::uint32_t kResultNoMatchingDevice = 1207;
inline constexpr std::uint32_t kResultTooManyDrives = 1208;
inline constexpr std::uint32_t kResultTooManySlots = 1209;
inline constexpr std::uint32_t kResultBadFileHandle = 1210;
inline constexpr std::uint32_t kResultNoDrive = 1211;
inline constexpr std::uint32_t kResultNoSlot = 1212;
// A library of a kind that cannot be split (one the changer list flags).
inline constexpr std::uint32_t kResultNotProperlyConfigured = 1213;
inline constexpr std::uint32_t kResultDrivesAndSlotsApart = 1214;
inline constexpr std::uint32_t kResultOtherLibrarySplit = 1215;

// The text of a result: the message of a code from 1200 to 1215 (the low 16
// bits of `code` are looked up); else, in words with "(result N)" after
// them, a device section's code (3, 214, 219) or a failure without a text
// and where its reason is traced. Texts are shown as they stand (1205's "%s" is
// not replaced). Keeps no state; safe on any thread.
std::string ErrorText(std::uint32_t code);

}  // namespace tessera::partcfg
