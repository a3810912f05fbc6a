// DevSetupWizard: the device setup host's main window, a QWizard with the
// pages 1001 (before), the wizard library's page (7045, added by the
// library), 1000 and 1002 (after). It is the host sheet the library finds
// on the application (wizard/host_sheet.h) for as long as it exists.
//
// Modal dialogs and message boxes run through a modal runner: exec() by
// default; a screenshot run or a test sets its own. GUI thread only.
#pragma once

#include <QWizard>
#include <functional>

#include "wizard/host_sheet.h"

namespace tessera::devsetup {

class DevSetupWizard : public QWizard, public wizard::HostSheet {
  Q_OBJECT
  Q_INTERFACES(tessera::wizard::HostSheet)

 public:
  using ModalRunner = std::function<int(QDialog&)>;

  explicit DevSetupWizard(QWidget* parent = nullptr);
  ~DevSetupWizard() override;

  void SetModalRunner(ModalRunner runner) { runner_ = std::move(runner); }

  // HostSheet.
  QWidget* SheetWindow() override { return this; }
  bool AddPage(int id, QWizardPage* page) override;
  void SetWizardButtons(bool back, bool next) override;
  void SetButtonText(int control_id, const QString& text) override;
  QString HostString(int id) override;
  QPixmap HostBitmap(int id) override;
  int RunModal(QDialog& dialog) override;

 public slots:
  // Cancel: the current page answers the cancel question when it has one
  // (queryCancel), else the host asks its own.
  void reject() override;

 private:
  ModalRunner runner_;
};

}  // namespace tessera::devsetup
