// A host sheet for the wizard's tests: a QWizard with plain pages 1001, 1000
// and 1002 around the wizard's page. Message boxes are recorded and answered
// from a queue (OK, else the first button, when it is empty); modal dialogs
// are handed to the test's script, which drives them as a user would and
// returns their result.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWizard>
#include <deque>
#include <functional>
#include <vector>

#include "wizard/host_sheet.h"
#include "wizard/tri_state_tree.h"

namespace tessera::wizard::testing {

struct ShownMessage {
  QString text;
  QString caption;
  QMessageBox::Icon icon;
  QMessageBox::StandardButtons buttons;
};

// A host page that goes on to a fixed page (-1: the last).
class FlowPage : public QWizardPage {
 public:
  explicit FlowPage(int next) : next_(next) {}
  int nextId() const override { return next_; }

 private:
  int next_;
};

class TestHost : public QWizard, public HostSheet {
  Q_OBJECT
  Q_INTERFACES(tessera::wizard::HostSheet)

 public:
  TestHost() {
    const std::pair<int, int> flow[] = {
        {kPageBefore, kPageVirtualLibraries}, {kPageAfterFinish, kPageLast}, {kPageLast, -1}};
    for (const auto& [id, next] : flow) {
      auto* page = new FlowPage(next);
      page->setObjectName(QString::number(id));
      setPage(id, page);
    }
    setStartId(kPageBefore);
    qApp->setProperty(kHostSheetProperty, QVariant::fromValue<QObject*>(this));
  }
  ~TestHost() override { qApp->setProperty(kHostSheetProperty, QVariant()); }

  QWidget* SheetWindow() override { return this; }
  bool AddPage(int id, QWizardPage* page) override {
    ++pages_added;
    setPage(id, page);
    return true;
  }
  void SetWizardButtons(bool, bool) override {}
  void SetButtonText(int control_id, const QString& text) override {
    if (control_id == kNextButtonId) setButtonText(QWizard::NextButton, text);
  }
  QString HostString(int id) override {
    return id == kHostStringTitleFont ? QStringLiteral("DejaVu Sans\t12\t700") : QString();
  }
  QPixmap HostBitmap(int) override {
    QPixmap background(8, 8);
    background.fill(QColor(240, 240, 248));
    return background;
  }
  int RunModal(QDialog& dialog) override {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      messages.push_back({box->text(), box->windowTitle(), box->icon(), box->standardButtons()});
      if (!answers.empty()) {
        const QMessageBox::StandardButton answer = answers.front();
        answers.pop_front();
        return answer;
      }
      return box->standardButtons().testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::Yes;
    }
    ++dialogs_run;
    if (!dialog_script) return QDialog::Rejected;
    dialog.show();
    QApplication::processEvents();
    const int result = dialog_script(dialog);
    dialog.hide();
    // Back to the sheet, as when a modal dialog ends.
    activateWindow();
    if (!QTest::qWaitForWindowActive(this, 1000)) ADD_FAILURE() << "the host is not active again";
    return result;
  }

  // Goes from page 1001 to the wizard's page with the entry's result, as the
  // host does at Next.
  void Enter(int page_id) {
    if (currentId() == -1) {
      show();
      restart();
      activateWindow();
      if (!QTest::qWaitForWindowActive(this, 1000))
        ADD_FAILURE() << "the host did not become active";
    }
    if (page_id != kPageVirtualLibraries) return;
    next();
    QApplication::processEvents();
  }

  std::vector<ShownMessage> messages;
  std::deque<QMessageBox::StandardButton> answers;
  std::function<int(QDialog&)> dialog_script;
  int dialogs_run = 0;
  int pages_added = 0;
};

template <typename T = QWidget>
T* Control(QWidget* parent, int id) {
  T* control = parent->findChild<T*>(QString::number(id));
  EXPECT_NE(control, nullptr) << "no control " << id;
  return control;
}

inline void Click(QWidget* parent, int id) {
  QAbstractButton* button = Control<QAbstractButton>(parent, id);
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isEnabled()) << "control " << id << " is disabled";
  QTest::mouseClick(button, Qt::LeftButton);
}

inline void ClickStateImage(CTriStateTreeCtrl* tree, QTreeWidgetItem* item) {
  tree->scrollToItem(item);
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->StateImageRect(item).center());
}

inline void ClickText(QTreeWidget* tree, QTreeWidgetItem* item) {
  tree->scrollToItem(item);
  const QRect row = tree->visualItemRect(item);
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                    QPoint(row.right() - 4, row.center().y()));
}

inline void TypeInto(QWidget* parent, int id, const QString& text) {
  auto* edit = Control<QLineEdit>(parent, id);
  edit->setFocus();
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
}

// The texts of a tree: "root[child,child]" per top-level item, joined by ";".
inline QString TreeText(QTreeWidget* tree) {
  QStringList roots;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* root = tree->topLevelItem(i);
    QStringList children;
    for (int c = 0; c < root->childCount(); ++c) children << root->child(c)->text(0);
    roots << root->text(0) + "[" + children.join(",") + "]";
  }
  return roots.join(";");
}

}  // namespace tessera::wizard::testing

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
