/*
 * Binds the library's pages to the host sheet that the application object announces in a property,
 * and caches one title font. TakeSheet refreshes the binding; AddPage, SheetWindow and
 * SetButtonText reach the host through sheet(), which turns null once the sheet object is
 * destroyed. Pages are held by weak pointers, since they can be deleted elsewhere.
 */
#include "wizard/wizard_link.h"

#include <QApplication>
#include <QStringList>
#include <algorithm>

#include "wizard/message_box.h"
#include "wizard/string_table.h"

namespace tessera::wizard {
namespace {

std::optional<QFont>& TitleFontSlot() {
  static std::optional<QFont> font;
  return font;
}

}  // namespace

HostSheet* FindHostSheet() {
  if (qApp == nullptr) return nullptr;
  QObject* object = qApp->property(kHostSheetProperty).value<QObject*>();
  return qobject_cast<HostSheet*>(object);
}

CWizardLink& CWizardLink::Instance() {
  static CWizardLink link;
  return link;
}

CWizardLink::~CWizardLink() {
  // Pages still alive at unload belong to a sheet that outlived the library;
  // without an application there is nothing left that could delete them.
  if (QCoreApplication::instance() == nullptr) return;
  for (const QPointer<QWizardPage>& page : pages_) delete page.data();
}

HostSheet* CWizardLink::TakeSheet() {
  HostSheet* host = FindHostSheet();
  QObject* object = qApp ? qApp->property(kHostSheetProperty).value<QObject*>() : nullptr;
  // A destroyed sheet reads as null here, so a new one at the same address still counts as
  // different.
  if (object != sheet_object_.data()) pages_.clear();  // a new sheet holds none of ours
  sheet_ = host;
  sheet_object_ = host ? object : nullptr;
  return sheet();
}

QWidget* CWizardLink::SheetWindow() const {
  HostSheet* host = sheet();
  return host ? host->SheetWindow() : nullptr;
}

QList<QWizardPage*> CWizardLink::Pages() {
  QList<QWizardPage*> live;
  // Entries of destroyed pages go first, so the result holds no null.
  pages_.removeIf([](const QPointer<QWizardPage>& page) { return page.isNull(); });
  for (const QPointer<QWizardPage>& page : pages_) live.append(page.data());
  return live;
}

bool CWizardLink::AddPage(int id, QWizardPage* page) {
  HostSheet* host = sheet();
  if (host == nullptr || !host->AddPage(id, page)) {
    // The sheet owns the page only on success, so a refused page is deleted here and the caller
    // must not use it again.
    delete page;
    return false;
  }
  pages_.append(page);
  return true;
}

void CWizardLink::SetButtonText(int control_id, int string_id) {
  HostSheet* host = sheet();
  const QString text = LoadString(string_id);
  if (host != nullptr && !text.isEmpty()) host->SetButtonText(control_id, text);
}

bool CWizardLink::QueryCancel() {
  return ShowMessage(SheetWindow(), LoadString(kStrCancelQuestion),
                     QMessageBox::Yes | QMessageBox::No, QMessageBox::Warning) == QMessageBox::Yes;
}

QFont ParseTitleFont(const QString& description) {
  QFont font = QApplication::font();
  font.setWeight(QFont::Normal);
  font.setItalic(false);
  font.setUnderline(false);
  font.setStrikeOut(false);
  const QStringList items = description.split(QLatin1Char('\t'));
  if (!items.value(0).trimmed().isEmpty()) font.setFamily(items.value(0).trimmed());
  bool ok = false;
  const int points = items.value(1).trimmed().toInt(&ok);
  // A missing field reads as empty text, which toInt rejects. 12 is applied; 0 or 201 keeps the
  // application font's size.
  if (ok && points > 0 && points <= 200) font.setPointSize(points);
  const int weight = items.value(2).trimmed().toInt(&ok);
  // 1200 is clamped to 1000; zero or less keeps the normal weight.
  if (ok && weight > 0) font.setWeight(QFont::Weight(std::clamp(weight, 1, 1000)));
  return font;
}

const QFont& TitleFont(HostSheet* host) {
  std::optional<QFont>& font = TitleFontSlot();
  // The host is asked only while the slot is empty. A null host caches the defaults until
  // DropTitleFont, which also invalidates references returned earlier.
  if (!font) font = ParseTitleFont(host ? host->HostString(kHostStringTitleFont) : QString());
  return *font;
}

void DropTitleFont() { TitleFontSlot().reset(); }
bool HasTitleFont() { return TitleFontSlot().has_value(); }

}  // namespace tessera::wizard
