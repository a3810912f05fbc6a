/*
 * Sets a page up in two stages: the constructor applies only the font and the caption, and the
 * first EnsureInitialized call fetches the host's background and fills the title controls.
 * OnInitDialog runs after that, so a derived page finds the title and subtitle already set.
 * paintEvent draws the stored background, which stays null until then and also when no host is
 * announced.
 */
#include "wizard/config_wiz_page.h"

#include <QPainter>

#include "wizard/host_sheet.h"
#include "wizard/string_table.h"
#include "wizard/wizard_link.h"

namespace tessera::wizard {

CDvConfigWizPage::CDvConfigWizPage(int template_id, int caption_id, int title_id, int subtitle_id,
                                   QWidget* parent)
    : QWizardPage(parent),
      template_id_(template_id),
      caption_id_(caption_id),
      title_id_(title_id),
      subtitle_id_(subtitle_id),
      units_(TemplateFont()) {
  setFont(TemplateFont());
  if (caption_id_ != 0) setWindowTitle(LoadString(caption_id_));
}

CDvConfigWizPage::~CDvConfigWizPage() { DropTitleFont(); }

void CDvConfigWizPage::EnsureInitialized() {
  if (initialized_) return;
  // Set before the work, so that a call made again from within OnInitDialog returns at once.
  initialized_ = true;
  HostSheet* host = CWizardLink::Instance().sheet();
  const QFont& title_font = TitleFont(host);
  const bool exterior = template_id_ == kPageAfterFinish || template_id_ == kPageLast;
  if (host != nullptr) {
    background_ =
        host->HostBitmap(exterior ? kHostBitmapExteriorBackground : kHostBitmapInteriorBackground);
  }
  if (!exterior) {
    // Controls are found by object name, the control id in decimal; a page without this label, or
    // with title id 0, is left as it is.
    if (auto* title = findChild<QLabel*>(QString::number(kControlTitle)); title && title_id_) {
      title->setText(LoadString(title_id_));
      title->setFont(title_font);
    }
    if (auto* subtitle = findChild<QLabel*>(QString::number(kControlSubtitle));
        subtitle && subtitle_id_) {
      subtitle->setText(LoadString(subtitle_id_));
    }
  }
  OnInitDialog();
  update();
}

void CDvConfigWizPage::paintEvent(QPaintEvent* event) {
  if (!background_.isNull()) {
    QPainter painter(this);
    // A pixmap brush tiles, so a small bitmap covers a page of any size.
    painter.fillRect(rect(), QBrush(background_));
  }
  QWizardPage::paintEvent(event);
}

}  // namespace tessera::wizard
