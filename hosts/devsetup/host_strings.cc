#include "hosts/devsetup/host_strings.h"

namespace tessera::devsetup {

QString HostString(int id) {
  switch (id) {
    case 124:  // the wizard's title font: face, points, weight
      return QStringLiteral("Verdana\t12\t700");
    case 7044:
      return QStringLiteral("Exit Stellan Removable Drive Setup?");
    default:
      return {};
  }
}

}  // namespace tessera::devsetup
