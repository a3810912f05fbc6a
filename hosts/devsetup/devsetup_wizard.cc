/*
 * Joins the host's own pages with the page that the wizard library adds, and gives that library
 * its way back to the window through an application property. The constructor sets the property
 * last, once the own pages are in place, and the destructor takes it back. Dialogs handed to
 * RunModal go to the runner if one is set, so a test or a screenshot run can answer them without a
 * user.
 */
#include "hosts/devsetup/devsetup_wizard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "hosts/devsetup/host_pages.h"
#include "hosts/devsetup/host_strings.h"

namespace tessera::devsetup {

DevSetupWizard::DevSetupWizard(QWidget* parent) : QWizard(parent) {
  setObjectName(QStringLiteral("devsetup"));
  setWindowTitle(QStringLiteral("Stellan Removable Drive Setup"));
  setWizardStyle(QWizard::ModernStyle);
  setOption(QWizard::NoBackButtonOnStartPage, true);
  setPage(wizard::kPageBefore, new BeforePage(this));
  setPage(wizard::kPageAfterFinish, new SavedPage(this));
  setPage(wizard::kPageLast, new LastPage(this));
  setStartId(wizard::kPageBefore);
  qApp->setProperty(wizard::kHostSheetProperty, QVariant::fromValue<QObject*>(this));
}

DevSetupWizard::~DevSetupWizard() {
  // Cleared only if it still names this wizard, so a wizard created later keeps its own
  // registration.
  if (qApp->property(wizard::kHostSheetProperty).value<QObject*>() == this) {
    qApp->setProperty(wizard::kHostSheetProperty, QVariant());
  }
}

bool DevSetupWizard::AddPage(int id, QWizardPage* page) {
  // A null page or an id already in use is refused before anything is changed, so the page stays
  // with the caller.
  if (page == nullptr || this->page(id) != nullptr) return false;
  // Its Next saves and closes the configuration context: no way back to it
  // from the pages after.
  page->setCommitPage(true);
  setPage(id, page);
  return true;
}

void DevSetupWizard::SetWizardButtons(bool back, bool next) {
  // After the sheet has settled the buttons of the page being shown.
  QTimer::singleShot(0, this, [this, back, next] {
    if (QAbstractButton* b = button(QWizard::BackButton)) b->setEnabled(back);
    for (QWizard::WizardButton which : {QWizard::NextButton, QWizard::CommitButton}) {
      if (QAbstractButton* b = button(which)) b->setEnabled(next);
    }
  });
}

void DevSetupWizard::SetButtonText(int control_id, const QString& text) {
  if (control_id != wizard::kNextButtonId) return;
  // A commit page shows the commit button in the Next button's place.
  setButtonText(QWizard::NextButton, text);
  setButtonText(QWizard::CommitButton, text);
}

QString DevSetupWizard::HostString(int id) { return devsetup::HostString(id); }

QPixmap DevSetupWizard::HostBitmap(int id) {
  return QPixmap(QStringLiteral(":/devsetup/bitmap/%1.png").arg(id));
}

int DevSetupWizard::RunModal(QDialog& dialog) {
  if (runner_) return runner_(dialog);
  return dialog.exec();
}

void DevSetupWizard::reject() {
  bool cancel = false;
  QWizardPage* page = currentPage();
  // The page is asked by method name, so its class need not be known here. The direct call is
  // needed to have the answer in cancel before it is tested below.
  if (page != nullptr && page->metaObject()->indexOfMethod("queryCancel()") >= 0) {
    QMetaObject::invokeMethod(page, "queryCancel", Qt::DirectConnection,
                              Q_RETURN_ARG(bool, cancel));
  } else {
    QMessageBox box(QMessageBox::Warning, windowTitle(), devsetup::HostString(7044),
                    QMessageBox::Yes | QMessageBox::No, this);
    // Anything but Yes keeps the wizard open.
    cancel = RunModal(box) == QMessageBox::Yes;
  }
  if (cancel) QWizard::reject();
}

}  // namespace tessera::devsetup
