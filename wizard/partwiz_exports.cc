// The one export of libpartwiz.so.
#include "wizard/partwiz.h"

#include "wizard/host_sheet.h"
#include "wizard/wizard_entry.h"

extern "C" uint32_t VirtualLibWizard(void) {
  try {
    return tessera::wizard::VirtualLibWizardEntry();
  } catch (...) {
    // An exception must not cross the C boundary, so the host gets this page id.
    return tessera::wizard::kPageBefore;
  }
}
