/*
 * Builds the wizard's message boxes and hands them to the host sheet to run, with no dialog loop
 * of its own; result codes are first turned into text from the string table and then take the same
 * path.
 */
#include "wizard/message_box.h"

#include "config_api/configuration_limits.h"
#include "wizard/host_sheet.h"
#include "wizard/string_table.h"

namespace tessera::wizard {

QMessageBox::StandardButton ShowMessage(QWidget* owner, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::Icon icon) {
  HostSheet* host = FindHostSheet();
  if (host == nullptr) {
    // No host to show it: answer as the first button would.
    for (int b = QMessageBox::FirstButton; b <= QMessageBox::LastButton; b <<= 1) {
      // Goes by bit value, not by the order in the call: No and Yes together answer Yes, the lower
      // bit.
      if (buttons.testFlag(QMessageBox::StandardButton(b))) return QMessageBox::StandardButton(b);
    }
    return QMessageBox::NoButton;
  }
  QMessageBox box(icon, LoadString(kStrCaption), text, buttons, owner);
  return QMessageBox::StandardButton(host->RunModal(box));
}

QString ErrorText(std::uint32_t code) {
  // Only the low 16 bits choose the text: 0x800704B0 reads as 1200.
  const std::uint32_t low = code & 0xFFFF;
  if (low >= 1200 && low <= 1215) {
    return LoadString(kStrFirstResultText + static_cast<int>(low - 1200));
  }
  // A split beyond a limit of the configuration: refused before anything
  // changed.
  if (low == partcfg::kResultLimitReached) {
    // Each arg fills the lowest-numbered marker left, so the order here must match the string's
    // markers.
    return LoadString(kStrLimitReached)
        .arg(partcfg::kMaxVirtualLibraries)
        .arg(partcfg::kMaxDeviceSectionCount)
        .arg(static_cast<qulonglong>(partcfg::kMaxDriveListText));
  }
  // Shows the full code, upper bits included.
  return LoadString(kStrUnknownError).arg(code);
}

QMessageBox::StandardButton ShowErrorMessage(QWidget* owner, std::uint32_t code,
                                             QMessageBox::StandardButtons buttons,
                                             QMessageBox::Icon icon) {
  return ShowMessage(owner, ErrorText(code), buttons, icon);
}

}  // namespace tessera::wizard
