#include "hosts/devsetup/screenshot_tour.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>

#include <QKeyEvent>
#include "hosts/devsetup/devsetup_wizard.h"

namespace tessera::devsetup {
namespace {

class Tour {
 public:
  Tour(DevSetupWizard& wizard, QString folder) : wizard_(wizard), folder_(std::move(folder)) {}

  bool Grab(QWidget& widget, const QString& what) {
    widget.show();
    widget.raise();
    QApplication::processEvents();
    const QString name =
        QStringLiteral("%1-%2.png").arg(files_.size() + 1, 2, 10, QLatin1Char('0')).arg(what);
    if (!widget.grab().save(QDir(folder_).filePath(name), "PNG")) {
      failed_ = true;
      return false;
    }
    files_.append(name);
    return true;
  }

  void GrabPage() { Grab(wizard_, QStringLiteral("page-%1").arg(wizard_.currentId())); }

  // Message boxes: the picture, then the harmless answer (No, else OK).
  // The new virtual library dialog: half the drives and slots, the picture,
  // then OK; Cancel when the library refuses.
  int Answer(QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      Grab(*box, QStringLiteral("message"));
      box->hide();
      return box->standardButtons().testFlag(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
    }
    auto* tree = dialog.findChild<QTreeWidget*>(QStringLiteral("7014"));
    auto* slots_edit = dialog.findChild<QLineEdit*>(QStringLiteral("7006"));
    if (tree != nullptr && slots_edit != nullptr && tree->topLevelItemCount() > 0) {
      QTreeWidgetItem* root = tree->topLevelItem(0);
      const int drives = root->childCount();
      for (int i = 0; i < drives / 2; ++i) {
        // As the administrator ticks a drive: select it, press the space bar.
        tree->setCurrentItem(root->child(i));
        QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QApplication::sendEvent(tree, &space);
      }
      slots_edit->setText(QString::number(slots_edit->text().toInt() / 2));
    }
    Grab(dialog, QStringLiteral("dialog-new-virtual-library"));
    dialog.accept();
    if (dialog.result() != QDialog::Accepted) dialog.reject();
    dialog.hide();
    return dialog.result();
  }

  void ClickNext() {
    QAbstractButton* next = wizard_.button(QWizard::CommitButton);
    if (next == nullptr || !next->isVisible()) next = wizard_.button(QWizard::NextButton);
    next->click();
    QApplication::processEvents();
  }

  void Run() {
    wizard_.SetModalRunner([this](QDialog& dialog) { return Answer(dialog); });
    wizard_.show();
    wizard_.restart();
    GrabPage();
    ClickNext();  // the virtual library page, or the reason it cannot be opened
    if (wizard_.currentId() != 7045) return;
    GrabPage();
    if (auto* add = wizard_.currentPage()->findChild<QPushButton*>(QStringLiteral("7008"));
        add != nullptr && add->isEnabled()) {
      add->click();
      QApplication::processEvents();
      GrabPage();
      ClickNext();  // a split under way cannot be finished
    }
    wizard_.back();  // discards the split
    QApplication::processEvents();
    ClickNext();  // the configuration again, as it is saved
    if (wizard_.currentId() != 7045) return;
    ClickNext();
    GrabPage();
    ClickNext();
    GrabPage();
    wizard_.reject();  // the cancel question, answered No
  }

  QStringList files() const { return failed_ ? QStringList() : files_; }

 private:
  DevSetupWizard& wizard_;
  QString folder_;
  QStringList files_;
  bool failed_ = false;
};

}  // namespace

QStringList RunScreenshotTour(DevSetupWizard& wizard, const QString& folder) {
  if (!QDir().mkpath(folder)) return {};
  Tour tour(wizard, folder);
  tour.Run();
  return tour.files();
}

}  // namespace tessera::devsetup
