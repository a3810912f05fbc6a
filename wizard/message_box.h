// The wizard's message boxes: a QMessageBox with caption 7000, run through
// the host sheet (HostSheet::RunModal) so that a host or a test answers it.
// GUI thread only.
#pragma once

#include <QMessageBox>
#include <QString>
#include <cstdint>

namespace tessera::wizard {

// Shows `text` with `buttons` and `icon`, owned by `owner` (may be null).
// Returns the button pressed; the first of `buttons` when no host sheet is
// announced (nothing is shown then).
QMessageBox::StandardButton ShowMessage(QWidget* owner, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::Icon icon);

// The text for a configuration API result: strings 7022..7037 for the codes
// 1200..1215 (low 16 bits), string 7059 for 1216 (a limit of the
// configuration), else string 7058 (what to do) with the code in decimal.
QString ErrorText(std::uint32_t code);

QMessageBox::StandardButton ShowErrorMessage(QWidget* owner, std::uint32_t code,
                                             QMessageBox::StandardButtons buttons,
                                             QMessageBox::Icon icon);

}  // namespace tessera::wizard
