// The device setup host's string table.
#pragma once

#include <QString>

namespace tessera::devsetup {

// The string with that id; empty when there is none.
QString HostString(int id);

}  // namespace tessera::devsetup
