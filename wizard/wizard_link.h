// CWizardLink: the one process-wide object that ties the wizard library's
// pages to the host's sheet, and TitleFont, the one font of the pages'
// titles. Both live for as long as the library is loaded. GUI thread only.
#pragma once

#include <QFont>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWizardPage>
#include <optional>

#include "wizard/host_sheet.h"

namespace tessera::wizard {

class CWizardLink {
 public:
  CWizardLink() = default;
  ~CWizardLink();
  CWizardLink(const CWizardLink&) = delete;
  CWizardLink& operator=(const CWizardLink&) = delete;

  // The process's link.
  static CWizardLink& Instance();

  // Takes the host sheet again (at every VirtualLibWizard call); null when no
  // host is announced.
  HostSheet* TakeSheet();
  HostSheet* sheet() const { return sheet_object_ ? sheet_ : nullptr; }
  QWidget* SheetWindow() const;

  // The pages added to the current sheet that still exist. Pages of an
  // earlier sheet (destroyed with it) are forgotten.
  QList<QWizardPage*> Pages();
  // Adds `page` under `id` to the sheet, which takes it. False (the page is
  // deleted) when there is no sheet or the sheet refuses it.
  bool AddPage(int id, QWizardPage* page);
  void SetButtonText(int control_id, int string_id);
  // The cancel question; true to cancel.
  bool QueryCancel();

 private:
  HostSheet* sheet_ = nullptr;
  QPointer<QObject> sheet_object_;
  QList<QPointer<QWizardPage>> pages_;
};

// TitleFont: built from host string 124 ("face<TAB>points<TAB>weight") when a
// page is initialised and none exists; dropped whenever a page is destroyed.
const QFont& TitleFont(HostSheet* host);
void DropTitleFont();
bool HasTitleFont();

// The font described by a string 124: what it lacks keeps the defaults
// (weight 400, the system's sans-serif face and size).
QFont ParseTitleFont(const QString& description);

}  // namespace tessera::wizard
