// devsetup: the device setup host. Shows the device setup wizard with the
// virtual library page of libpartwiz.so on the machine under
// TESSERA_MACHINE; with --screenshot DIR it walks through its pages and
// dialogs instead and writes a PNG of each into DIR.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cli/version.h"
#include "hosts/devsetup/devsetup_wizard.h"
#include "hosts/devsetup/screenshot_tour.h"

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
    "  --version          show the version\n"
    "\n"
    "Qt's own options (-platform NAME, -style NAME, -reverse and the others Qt\n"
    "documents) are passed on to Qt. The wizard needs a display (DISPLAY or\n"
    "WAYLAND_DISPLAY, or -platform/QT_QPA_PLATFORM naming another platform).\n"
    "\n"
    "Exit status: 0 finished, 1 cancelled or a screenshot failed, 2 bad usage.\n";

// The options QApplication takes itself (one or two dashes).
constexpr std::string_view kQtOptions[] = {"platform",
                                           "platformpluginpath",
                                           "platformtheme",
                                           "plugin",
                                           "qmljsdebugger",
                                           "reverse",
                                           "session",
                                           "style",
                                           "stylesheet",
                                           "widgetcount",
                                           "display",
                                           "geometry",
                                           "title",
                                           "name",
                                           "visual",
                                           "ncols",
                                           "cmap",
                                           "nograb",
                                           "dograb",
                                           "sync",
                                           "qwindowgeometry",
                                           "qwindowicon",
                                           "qwindowtitle",
                                           "fontengine",
                                           "dialogs"};

bool IsQtOption(std::string_view name) {
  for (const std::string_view qt : kQtOptions) {
    if (name == qt) return true;
  }
  return false;
}

std::string_view OptionName(std::string_view arg) {
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  return arg.substr(0, arg.find('='));
}

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Whether Qt can find a display: otherwise QApplication aborts the process.
bool DisplayAvailable(bool platform_given) {
  if (platform_given) return true;
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const std::string_view name = platform == nullptr ? "" : platform;
  if (name.empty()) return Set("DISPLAY") || Set("WAYLAND_DISPLAY");
  if (name.starts_with("xcb")) return Set("DISPLAY");
  if (name.starts_with("wayland")) return Set("WAYLAND_DISPLAY");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* screenshot_dir = nullptr;
  bool platform_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s\n", tessera::tools::VersionLine("devsetup").c_str());
      return 0;
    }
    if (arg == "--screenshot") {
      if (i + 1 >= argc) {
        std::fputs("devsetup: --screenshot needs a folder\nTry 'devsetup --help'.\n", stderr);
        return 2;
      }
      screenshot_dir = argv[++i];
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-' || !IsQtOption(OptionName(arg))) {
      std::fprintf(stderr, "devsetup: unknown %s '%s'\nTry 'devsetup --help'.\n",
                   arg.starts_with("-") ? "option" : "argument", argv[i]);
      return 2;
    }
    if (OptionName(arg) == "platform") platform_given = true;
  }
  if (!DisplayAvailable(platform_given)) {
    std::fputs(
        "devsetup: no display to show the wizard on: DISPLAY (or WAYLAND_DISPLAY) is not set. "
        "Run it in a graphical session, or with QT_QPA_PLATFORM=offscreen for --screenshot.\n",
        stderr);
    return 1;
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
