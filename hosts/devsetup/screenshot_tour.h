// The screenshot tour of devsetup --screenshot: walks the wizard through its
// pages, the new virtual library dialog and the message boxes on the
// machine's configuration and writes a PNG of each one it shows into a
// folder. It saves nothing: the split it starts is discarded by going back,
// and Finish is pressed only on an unchanged configuration. GUI thread only.
#pragma once

#include <QString>
#include <QStringList>

namespace tessera::devsetup {

class DevSetupWizard;

// Runs the tour on `wizard` (shown by the tour). The names of the files
// written, in order; an empty list when the folder cannot be written.
QStringList RunScreenshotTour(DevSetupWizard& wizard, const QString& folder);

}  // namespace tessera::devsetup
