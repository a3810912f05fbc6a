// devsetup: the device setup host. Shows the device setup wizard with the
// virtual library page of libpartwiz.so on the machine under
// TESSERA_MACHINE; with --screenshot DIR it walks through its pages and
// dialogs instead and writes a PNG of each into DIR.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "outside/hosts/devsetup/devsetup_wizard.h"
#include "outside/hosts/devsetup/screenshot_tour.h"

namespace {

constexpr char kHelp[] =
    "Usage: devsetup [--screenshot DIR] [Qt options]\n"
    "\n"
    "The device setup wizard: configures the virtual libraries of the tape libraries of\n"
    "the machine under TESSERA_MACHINE (default /var/lib/tessera). Finish on the virtual\n"
    "library page saves; Back and Cancel discard the changes.\n"
    "\n"
    "Options:\n"
    "  --screenshot DIR   walk through the pages, the new virtual library dialog and the\n"
    "                     message boxes and write a PNG of each into DIR, then exit;\n"
    "                     nothing is saved. Runs without a display with\n"
    "                     QT_QPA_PLATFORM=offscreen.\n"
    "  --help             show this help\n"
    "\n"
    "Exit status: 0 finished, 1 cancelled or a screenshot failed, 2 bad usage.\n";

}  // namespace

int main(int argc, char** argv) {
  const char* screenshot_dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--screenshot") == 0) {
      if (i + 1 >= argc) {
        std::fputs("devsetup: --screenshot needs a folder\nTry 'devsetup --help'.\n", stderr);
        return 2;
      }
      screenshot_dir = argv[++i];
    }
  }
  QApplication app(argc, argv);
  tessera::devsetup::DevSetupWizard wizard;
  if (screenshot_dir != nullptr) {
    const QStringList files =
        tessera::devsetup::RunScreenshotTour(wizard, QString::fromLocal8Bit(screenshot_dir));
    if (files.isEmpty()) {
      std::fprintf(stderr, "devsetup: cannot write the screenshots into %s\n", screenshot_dir);
      return 1;
    }
    for (const QString& file : files) std::printf("%s\n", qPrintable(file));
    return 0;
  }
  wizard.show();
  app.exec();
  return wizard.result() == QDialog::Accepted ? 0 : 1;
}
