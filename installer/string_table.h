// The installer actions' string table: the product's own texts by number.
#pragma once

#include <cstdint>

namespace tessera::insthook {

inline constexpr std::uint32_t kStrOptionName = 5000;  // "Stellan Halvard"
inline constexpr std::uint32_t kStrNeedAdministrator = 10026;
inline constexpr std::uint32_t kStrHostMissing = 30;
inline constexpr std::uint32_t kStrServicesRunning = 57366;
inline constexpr std::uint32_t kStrRegisterFailed = 59;
inline constexpr std::uint32_t kStrDependentsInstalled = 86;
inline constexpr std::uint32_t kStrRebootNeeded = 84;
inline constexpr std::uint32_t kStrRemoteHostMissing = 52;

// The text of string `id`; "" for a number the table does not hold.
const char* LoadString(std::uint32_t id);

}  // namespace tessera::insthook
