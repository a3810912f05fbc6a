// The device setup host's own pages: 1001 before the virtual library page
// (its Next calls VirtualLibWizard), 1000 after it (whether the configuration
// was saved; the context is closed, so neither 1000 nor 1002 has a way
// back) and 1002, the last. Interior
// pages paint background 228, the others 229, and titles use the font of
// string 124. GUI thread only.
#pragma once

#include <QLabel>
#include <QWizardPage>

namespace tessera::devsetup {

class DevSetupWizard;

class HostPage : public QWizardPage {
  Q_OBJECT

 public:
  HostPage(DevSetupWizard* host, int id, const QString& title, const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  DevSetupWizard* host() const { return host_; }
  void SetTexts(const QString& title, const QString& text);

 private:
  DevSetupWizard* host_;
  QPixmap background_;
};

class BeforePage : public HostPage {
  Q_OBJECT

 public:
  explicit BeforePage(DevSetupWizard* host);
  int nextId() const override { return next_; }
  // Next: the wizard library decides which page follows.
  bool validatePage() override;

 private:
  int next_;
};

class SavedPage : public HostPage {
  Q_OBJECT

 public:
  explicit SavedPage(DevSetupWizard* host);
  int nextId() const override;
  // Says "Configuration Saved" or, when the wizard's Finish wrote nothing,
  // "Configuration Unchanged".
  void initializePage() override;
};

class LastPage : public HostPage {
  Q_OBJECT

 public:
  explicit LastPage(DevSetupWizard* host);
  int nextId() const override { return -1; }
};

// The title font of string 124: face, size in points and weight, separated
// by tabs.
QFont HostTitleFont();

}  // namespace tessera::devsetup
