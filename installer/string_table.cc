/*
 * Maps message numbers to fixed English texts in a single switch. The results are string literals,
 * which callers must neither free nor change, and texts containing %s are meant as formats for
 * FormatMessageText.
 */
#include "installer/string_table.h"

namespace tessera::insthook {

// Never returns null, so callers may pass the result to strlen or a formatter unchecked.
const char* LoadString(std::uint32_t id) {
  switch (id) {
    case kStrOptionName:
      return "Stellan Halvard";
    case kStrNeedAdministrator:
      return "User Must Have Administrator Privileges in order to Continue";
    // Takes one argument, the product to set up again.
    case kStrHostMissing:
      return "Stellan for Windows was not found.  Please install Stellan first and then run %s "
             "Setup again.";
    case kStrServicesRunning:
      return "Setup has detected running Stellan Components, which must be stopped for proper "
             "operation. Do you wish to continue?";
    case kStrRegisterFailed:
      return "Failed to register %s Product Descripter. \n%2";
    case kStrDependentsInstalled:
      return "The following option(s) require Halvard in order to work properly.  Please "
             "uninstall those options prior to uninstall Halvard.  (%s)";
    case kStrRebootNeeded:
      return "One or more services of Halvard was uninstalled. Please reboot your machine before "
             "you run the Halvard again";
    // Takes two arguments, machine and then product name; changing their order here means changing
    // WriteRemoteRefusal too.
    case kStrRemoteHostMissing:
      return "Stellan for Windows was not found on remote machine %s.  Please install Stellan "
             "first and then run %s Setup again.";
    case 81:
      return "Pyrelle Option";
    case 87:
      return "Quenby Option";
    case 82:
      return "Varrow Option";
    default:
      return "";
  }
}

}  // namespace tessera::insthook
