/*
 * Opens the configuration before binding the current host sheet, then adds the virtual library
 * page only when that sheet holds none, so a repeated call reuses the page.
 */
#include "wizard/wizard_entry.h"

#include "wizard/message_box.h"
#include "wizard/partcfg_binding.h"
#include "wizard/string_table.h"
#include "wizard/virtual_page.h"
#include "wizard/wizard_link.h"

namespace tessera::wizard {

std::uint32_t VirtualLibWizardEntry() {
  HostSheet* host = FindHostSheet();
  if (partcfg::Initialize() != 0) {
    ShowMessage(host ? host->SheetWindow() : nullptr, LoadString(kStrNotConfigured),
                QMessageBox::Ok, QMessageBox::NoIcon);
    return kPageBefore;
  }
  CWizardLink& link = CWizardLink::Instance();
  if (link.TakeSheet() == nullptr) return kPageBefore;
  // Pages must follow TakeSheet, which forgets the pages of a replaced sheet.
  if (link.Pages().isEmpty() && !link.AddPage(kPageVirtualLibraries, new CVirtualPage1())) {
    return kPageBefore;
  }
  return kPageVirtualLibraries;
}

}  // namespace tessera::wizard
