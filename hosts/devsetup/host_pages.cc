/*
 * Builds the text pages around the virtual library page and decides how the user moves between
 * them. BeforePage calls the wizard library when Next is pressed and goes on only to a page that
 * the host then knows. SavedPage reads a property on the host to tell whether anything was
 * written, and leads to LastPage, which ends the wizard. The shared base class supplies the title,
 * the text and the background.
 */
#include "hosts/devsetup/host_pages.h"

#include <QPainter>
#include <QStringList>
#include <QVBoxLayout>

#include "hosts/devsetup/devsetup_wizard.h"
#include "hosts/devsetup/host_strings.h"
#include "wizard/partwiz.h"

namespace tessera::devsetup {

QFont HostTitleFont() {
  // "Verdana\t12\t700" gives the family Verdana, 12 points and weight 700. A missing or unreadable
  // item yields an empty string or 0 and leaves the default font's value in place.
  const QStringList items = HostString(wizard::kHostStringTitleFont).split(QLatin1Char('\t'));
  QFont font;
  if (!items.value(0).isEmpty()) font.setFamily(items.value(0));
  if (const int points = items.value(1).toInt(); points > 0) font.setPointSize(points);
  if (const int weight = items.value(2).toInt(); weight > 0) {
    font.setWeight(QFont::Weight(std::clamp(weight, 1, 1000)));
  }
  return font;
}

HostPage::HostPage(DevSetupWizard* host, int id, const QString& title, const QString& text)
    : host_(host) {
  const bool exterior = id == wizard::kPageAfterFinish || id == wizard::kPageLast;
  background_ = host->HostBitmap(exterior ? wizard::kHostBitmapExteriorBackground
                                          : wizard::kHostBitmapInteriorBackground);
  setObjectName(QString::number(id));
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(title, this);
  heading->setObjectName(QStringLiteral("title"));
  heading->setFont(HostTitleFont());
  auto* body = new QLabel(text, this);
  body->setObjectName(QStringLiteral("text"));
  body->setWordWrap(true);
  layout->addWidget(heading);
  layout->addWidget(body);
  layout->addStretch(1);
}

void HostPage::SetTexts(const QString& title, const QString& text) {
  // The labels are found by the object names given in the constructor, so a name changed there has
  // to change here too.
  findChild<QLabel*>(QStringLiteral("title"))->setText(title);
  findChild<QLabel*>(QStringLiteral("text"))->setText(text);
}

void HostPage::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  // Filled before the base class paints, so that the background does not cover what it draws. A
  // pixmap brush repeats the picture over a page larger than it.
  painter.fillRect(rect(), QBrush(background_));
  QWizardPage::paintEvent(event);
}

BeforePage::BeforePage(DevSetupWizard* host)
    : HostPage(host, wizard::kPageBefore, QStringLiteral("Removable Drive Setup"),
               QStringLiteral("This wizard configures the tape libraries of this machine. "
                              "A tape library can be split into virtual libraries, each with "
                              "drives and slots of its own, which the tape engine presents as "
                              "libraries of their own at its next start.\n\n"
                              "Click Next to configure the virtual libraries.")),
      next_(wizard::kPageVirtualLibraries) {}

bool BeforePage::validatePage() {
  // The call has to come before the page lookup, as the library adds its page to the host during
  // it.
  const int next = static_cast<int>(VirtualLibWizard());
  if (next == wizard::kPageBefore || host()->page(next) == nullptr)
    return false;  // shown instead: stay
  // QWizard validates the page before it asks nextId(), so the new value already counts for this
  // click.
  next_ = next;
  return true;
}

SavedPage::SavedPage(DevSetupWizard* host)
    : HostPage(host, wizard::kPageAfterFinish, QStringLiteral("Configuration Saved"),
               QStringLiteral("The virtual library configuration is saved. The tape engine "
                              "presents it at its next start.")) {
  // What is done is done: no page after the save leads back before it.
  setCommitPage(true);
}

void SavedPage::initializePage() {
  // The wizard library says whether its Finish wrote anything.
  const QVariant saved = host()->property(wizard::kConfigurationSavedProperty);
  // Without the property the save is taken as done; only a value that reads as false gives the
  // "Unchanged" texts.
  const bool written = !saved.isValid() || saved.toBool();
  SetTexts(written ? QStringLiteral("Configuration Saved") : QStringLiteral("Configuration Unchanged"),
           written ? QStringLiteral("The virtual library configuration is saved. The tape engine "
                                    "presents it at its next start.")
                   : QStringLiteral("Nothing was changed, so nothing was saved: the virtual "
                                    "library configuration stays as it was."));
}

// The default would be the next higher registered id, which after 1000 is 1001, the start page.
int SavedPage::nextId() const { return wizard::kPageLast; }

LastPage::LastPage(DevSetupWizard* host)
    : HostPage(host, wizard::kPageLast, QStringLiteral("Removable Drive Setup Complete"),
               QStringLiteral("Click Finish to close the wizard.")) {}

}  // namespace tessera::devsetup
