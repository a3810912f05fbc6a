// libpartwiz.so: the virtual library page of the host's device setup wizard
// (Qt 6 Widgets). The host announces its sheet (wizard/host_sheet.h) and
// calls VirtualLibWizard whenever the user is to reach the virtual library
// configuration; it shows the page whose id the call returns.
//
// GUI thread only, with a running QApplication. No exception leaves it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens a new configuration context (changes not yet saved are discarded)
// and adds the page, once per sheet. 7045, the page's id; 1001 when the
// configuration cannot be opened, after telling the user.
__attribute__((visibility("default"))) uint32_t VirtualLibWizard(void);

#ifdef __cplusplus
}
#endif
