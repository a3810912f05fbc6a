// The virtual adapter as the machine's SCSI device map lists it, for tests
// that talk to its host side.
#pragma once

namespace tessera::testing {

// The SCSI port number of the virtual adapter ("Scsi Port N" whose driver is
// the virtual adapter's), or -1 while none is listed.
int VirtualAdapterPort();

}  // namespace tessera::testing
