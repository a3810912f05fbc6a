// Where the host backup product keeps what the installer actions read and
// write, under HKEY_LOCAL_MACHINE of the machine. The product's own
// installation writes the product key; the installer actions write only the
// records of installed options.
//
//   SOFTWARE\Quarrix\Stellan\Base         "HomeDir" (REG_SZ, a directory),
//                                         "ProductType" and "Version" (REG_DWORD),
//                                         "ServerInstalled" (REG_DWORD, nonzero: yes)
//   SOFTWARE\Quarrix\Stellan\Options\KEY  one installed option: "ProductCode"
//                                         (REG_DWORD, nonzero), "DisplayName" (REG_SZ)
//   SOFTWARE\Quarrix\Stellan\Setup        the set-up settings (settings.h)
#pragma once

namespace tessera::instkit {

inline constexpr char kProductKey[] = "SOFTWARE\\Quarrix\\Stellan\\Base";
inline constexpr char kOptionsKey[] = "SOFTWARE\\Quarrix\\Stellan\\Options";
inline constexpr char kSetupKey[] = "SOFTWARE\\Quarrix\\Stellan\\Setup";

}  // namespace tessera::instkit
