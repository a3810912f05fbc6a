// CDvConfigWizPage: base of the wizard library's pages, a QWizardPage of the
// host's sheet. It keeps the page's template, title and subtitle ids, paints
// the host's background (bitmap 229 for the pages 1000 and 1002, 228 for
// all others) and, on interior pages, puts the title (in TitleFont) and the
// subtitle into the controls 1028 and 1027. Initialisation runs once, the
// first time the page becomes active (as a dialog is made when first shown).
// GUI thread only.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QWizardPage>

#include "wizard/dialog_units.h"

namespace tessera::wizard {

inline constexpr int kControlTitle = 1028;
inline constexpr int kControlSubtitle = 1027;

class CDvConfigWizPage : public QWizardPage {
  Q_OBJECT

 public:
  CDvConfigWizPage(int template_id, int caption_id, int title_id, int subtitle_id,
                   QWidget* parent = nullptr);
  ~CDvConfigWizPage() override;

  int template_id() const { return template_id_; }
  // Runs the initialisation unless it ran: the base's, then OnInitDialog.
  void EnsureInitialized();

 protected:
  // The page's own initialisation, after the base's.
  virtual void OnInitDialog() {}
  void paintEvent(QPaintEvent* event) override;

  const DialogUnits& units() const { return units_; }

 private:
  int template_id_;
  int caption_id_;
  int title_id_;
  int subtitle_id_;
  bool initialized_ = false;
  QPixmap background_;
  DialogUnits units_;
};

}  // namespace tessera::wizard
