// The repair of a changed parent, run by the save inside its transaction:
// when the device now found at a split library's stored parent device number
// is another library (its serial number differs in the first 10 bytes) with
// other drives, the library's "ParentLibrary" key and its virtual library
// records are made to name that device and its drives.
//
// A stored drive list is never replaced by an empty one: the section of a
// split library has given its drives away, so an empty list there says
// nothing about the device's drives.
//
// Writes the registry; runs on the saving thread.
#pragma once

#include "platform/win32_types.h"

namespace tessera {

// Repairs every library key. 0 when there is nothing to repair or every
// repair succeeded; else the first failing write's error.
DWORD RepairChangedParents();

}  // namespace tessera
