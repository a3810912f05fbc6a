// The host's side of the device setup wizard, as the wizard's pages need it:
// the sheet they are added to, its buttons, the host's own resources, and the
// one place modal dialogs and message boxes are run (so that a host, a
// screenshot run or a test can answer them instead of a blocking exec()).
//
// The host is a QObject that implements this interface and announces itself
// as the application's property kHostSheetProperty; the wizard library finds
// it there at every VirtualLibWizard call. Everything is called on the GUI
// thread only. Pointers passed in stay owned by the caller unless stated.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QWizardPage>

namespace tessera::wizard {

// The application property under which the host sheet's QObject is kept.
inline constexpr char kHostSheetProperty[] = "tesseraHostSheet";

// Set by the virtual library page on the sheet window when its Finish has
// closed the configuration, before the sheet moves on to page 1000: true
// when the configuration was changed and written, false when nothing had
// changed and nothing was written.
inline constexpr char kConfigurationSavedProperty[] = "tesseraConfigurationSaved";

// Page ids of the flow: the host's pages before and after the virtual
// library page, and the virtual library page itself.
inline constexpr int kPageAfterFinish = 1000;
inline constexpr int kPageBefore = 1001;
inline constexpr int kPageLast = 1002;
inline constexpr int kPageVirtualLibraries = 7045;
// The control id of the sheet's Next button.
inline constexpr int kNextButtonId = 0x3024;
// The host's resources the pages use.
inline constexpr int kHostStringTitleFont = 124;
inline constexpr int kHostBitmapInteriorBackground = 228;
inline constexpr int kHostBitmapExteriorBackground = 229;

class HostSheet {
 public:
  virtual ~HostSheet() = default;

  // The host's main window (owner of message boxes).
  virtual QWidget* SheetWindow() = 0;
  // Adds `page` to the sheet under `id`; the sheet takes ownership. True
  // when the page was added.
  virtual bool AddPage(int id, QWizardPage* page) = 0;
  // Enables or disables Back and Next, after the events already queued (the
  // sheet settles its buttons when a page is shown).
  virtual void SetWizardButtons(bool back, bool next) = 0;
  // Sets the text of the sheet's control `control_id` when it has one.
  virtual void SetButtonText(int control_id, const QString& text) = 0;
  // A string or bitmap of the host's resources; empty when it has none.
  virtual QString HostString(int id) = 0;
  virtual QPixmap HostBitmap(int id) = 0;
  // Runs `dialog` modally and returns its result: QDialog::Accepted or
  // Rejected for a dialog, the QMessageBox::StandardButton pressed for a
  // message box.
  virtual int RunModal(QDialog& dialog) = 0;
};

// The host sheet announced on the running application, or null.
HostSheet* FindHostSheet();

}  // namespace tessera::wizard

#define TesseraHostSheet_iid "org.tessera.HostSheet/1"
Q_DECLARE_INTERFACE(tessera::wizard::HostSheet, TesseraHostSheet_iid)
