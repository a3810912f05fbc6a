// devsetup on the demo's library, offscreen: a simulated 4-drive, 20-slot
// library set up as the demo sets it up, split in two through the wizard and
// saved, then unsplit in a second run; and the screenshot tour of the
// program itself.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <deque>
#include <fstream>
#include <sstream>

#include "hosts/devsetup/devsetup_wizard.h"
#include "outside/changer_sim/sim_process.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"

namespace tessera::devsetup {
namespace {

using changer_sim::testing::ExampleDescription;
using changer_sim::testing::SimulatedLibrary;

std::string ReadFile(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Members are built in order of declaration, so root_ exists before the simulated library and
// outlasts it at teardown.
class DevSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.Start()) << library_.Output();
    const cdbxfer::Absl& at = library_.absl();
    // The address comes from the running simulation, so its start has to succeed first. The
    // cleaning slot 20 given here is the one the tests later find in the device listing. A failed
    // assertion in SetUp keeps the test body from running.
    ASSERT_EQ(Run("tessera-engine-config",
                  {"add-library", "--board", std::to_string(at.board), "--bus",
                   std::to_string(at.bus), "--target", std::to_string(at.id), "--lun",
                   std::to_string(at.lun), "--probe", "--cleaning-slot", "20"}),
              0)
        << output_;
  }

  // Each call writes to a file of its own, tool-1.out for the add-library of SetUp, tool-2.out for
  // the next, and replaces output_ with its content, so output_ holds the last run only.
  int Run(const std::string& program, std::vector<std::string> args) {
    const std::filesystem::path out = root_.path() / ("tool-" + std::to_string(++runs_) + ".out");
    args.insert(args.begin(), tessera::testing::BinPath(program));
    tessera::testing::Subprocess tool(args, out.string());
    const int status = tool.WaitExitCode();
    output_ = ReadFile(out);
    return status;
  }

  // Returns a copy, so a listing taken before a wizard run still stands when later runs overwrite
  // output_. The tool is a separate process and so reports what was stored, not what a wizard
  // holds in memory.
  std::string Devices() {
    EXPECT_EQ(Run("tessera", {"devices", "--json"}), 0) << output_;
    return output_;
  }

  tessera::testing::ScopedMachineRoot root_;
  SimulatedLibrary library_{ExampleDescription("library-4x20.library")};
  std::string output_;
  int runs_ = 0;
};

// A run of the wizard as the administrator clicks through it.
class Session {
 public:
  Session() {
    // The runner has to be in place before the first click: without it RunModal falls back to
    // exec(), which would wait for a user who is not there.
    wizard_.SetModalRunner([this](QDialog& dialog) { return Answer(dialog); });
    wizard_.show();
    wizard_.restart();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&wizard_, 1000));
  }

  void Next() {
    QAbstractButton* next = wizard_.button(QWizard::CommitButton);
    if (!next->isVisible()) next = wizard_.button(QWizard::NextButton);
    if (!wizard_.currentPage()->isFinalPage() || next->isVisible()) {
      // A fatal assertion in a helper ends only the helper. The test goes on after a failed Next,
      // so callers need to check currentId() themselves.
      ASSERT_TRUE(next->isVisible() && next->isEnabled());
      QTest::mouseClick(next, Qt::LeftButton);
    }
    QApplication::processEvents();
  }
  void Finish() { QTest::mouseClick(wizard_.button(QWizard::FinishButton), Qt::LeftButton); }

  template <typename T>
  T* Control(const char* id) {
    T* control = wizard_.currentPage()->findChild<T*>(id);
    EXPECT_NE(control, nullptr) << id;
    return control;
  }
  void Select(QTreeWidget* tree, QTreeWidgetItem* item) {
    tree->setFocus();
    tree->scrollToItem(item);
    // visualItemRect is in viewport coordinates, so the click goes to the viewport, and only after
    // scrollToItem has brought the row into view.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                      tree->visualItemRect(item).center() + QPoint(20, 0));
  }
  // New on the first available library: tick drives with the space bar
  // (0: the library itself), type the slots, OK.
  void New(std::vector<int> ticks, const char* slot_count) {
    // Stored before the click, because Answer reads both while the click is still being handled.
    ticks_ = std::move(ticks);
    slot_count_ = slot_count;
    auto* tree = Control<QTreeWidget>("7014");
    Select(tree, tree->topLevelItem(0));
    QTest::mouseClick(Control<QPushButton>("7008"), Qt::LeftButton);
  }

  DevSetupWizard& wizard() { return wizard_; }
  std::vector<QString> messages;
  std::deque<QMessageBox::StandardButton> answers;

 private:
  // Plays the user at each modal dialog. A message box is not shown: its text is recorded and the
  // next scripted answer returned, or Ok when none is left. Another dialog is shown and worked
  // with key presses and clicks, so its own handlers decide the result.
  int Answer(QDialog& dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
      messages.push_back(box->text());
      if (answers.empty()) return QMessageBox::Ok;
      const QMessageBox::StandardButton answer = answers.front();
      answers.pop_front();
      return answer;
    }
    dialog.show();
    auto* tree = dialog.findChild<QTreeWidget*>("7014");
    QTreeWidgetItem* root = tree ? tree->topLevelItem(0) : nullptr;
    if (root == nullptr) return QDialog::Rejected;
    tree->setFocus();
    for (int i : ticks_) {
      // 0 is the library row and n its child n - 1: {1, 2} ticks the children at index 0 and 1,
      // {0} the root alone.
      tree->setCurrentItem(i == 0 ? root : root->child(i - 1));
      QTest::keyClick(tree, Qt::Key_Space);
    }
    auto* slots_edit = dialog.findChild<QLineEdit*>("7006");
    slots_edit->selectAll();
    QTest::keyClicks(slots_edit, slot_count_);
    QTest::mouseClick(dialog.findChild<QPushButton*>("1"), Qt::LeftButton);
    const int result = dialog.result();
    dialog.hide();
    // The dialog had the active window; the wizard needs it back before the next simulated input.
    wizard_.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&wizard_, 1000));
    return result;
  }

  DevSetupWizard wizard_;
  std::vector<int> ticks_;
  QString slot_count_;
};

TEST_F(DevSetupTest, SplitsAndUnsplitsTheDemoLibrary) {
  {
    Session split;
    split.Next();
    ASSERT_EQ(split.wizard().currentId(), 7045);
    EXPECT_EQ(split.wizard().button(QWizard::CommitButton)->text(), "Finish");
    // Shares out 4 drives and 20 slots: drives 1 and 2 with 10 slots, then the library row, which
    // takes the drives still free. Nothing is left after that, so the available tree is empty and
    // New is disabled.
    split.New({1, 2}, "10");
    split.New({0}, "10");
    auto* virtual_tree = split.Control<QTreeWidget>("7012");
    EXPECT_EQ(virtual_tree->topLevelItemCount(), 2);
    EXPECT_EQ(split.Control<QTreeWidget>("7014")->topLevelItemCount(), 0);
    EXPECT_FALSE(split.Control<QPushButton>("7008")->isEnabled());
    split.Next();
    // back() is evaluated only when the expectation fails, and then there is a message to show.
    EXPECT_TRUE(split.messages.empty()) << split.messages.back().toStdString();
    ASSERT_EQ(split.wizard().currentId(), 1000);
    EXPECT_EQ(split.Control<QLabel>("title")->text(), "Configuration Saved");
    // No way back after the save, on either page after it.
    EXPECT_FALSE(split.wizard().button(QWizard::BackButton)->isVisible() &&
                 split.wizard().button(QWizard::BackButton)->isEnabled());
    split.Next();
    ASSERT_EQ(split.wizard().currentId(), 1002);
    EXPECT_FALSE(split.wizard().button(QWizard::BackButton)->isVisible() &&
                 split.wizard().button(QWizard::BackButton)->isEnabled());
    split.Finish();
    EXPECT_EQ(split.wizard().result(), QDialog::Accepted);
  }
  const std::string split = Devices();
  EXPECT_NE(split.find("\"number\":0,\"type\":17,\"kind\":\"library\",\"state\":\"virtualized\""),
            std::string::npos)
      << split;
  // 10 slots were typed for each half, yet 11 and 10 are expected. That makes 21 for a 20-slot
  // library, so a slot counts in both; both halves name cleaning slot 20.
  EXPECT_NE(split.find("\"state\":\"virtual\",\"board\":1,\"bus\":0,\"scsi_id\":0,\"lun\":0,"
                       "\"drives\":[1,2],\"slots\":11,\"cleaning_slot\":20,\"parent\":0"),
            std::string::npos)
      << split;
  EXPECT_NE(split.find("\"drives\":[3,4],\"slots\":10,\"cleaning_slot\":20,\"parent\":0"),
            std::string::npos)
      << split;

  {
    Session unsplit;
    unsplit.Next();
    ASSERT_EQ(unsplit.wizard().currentId(), 7045);
    auto* virtual_tree = unsplit.Control<QTreeWidget>("7012");
    ASSERT_EQ(virtual_tree->topLevelItemCount(), 2);
    unsplit.Select(virtual_tree, virtual_tree->topLevelItem(0));
    // One answer for two boxes: Yes goes to the question raised by 7009, and the box raised by
    // Next finds the queue empty and gets Ok. Selecting one virtual library removes both, as the
    // counts 0 and 4 show.
    unsplit.answers = {QMessageBox::Yes};
    QTest::mouseClick(unsplit.Control<QPushButton>("7009"), Qt::LeftButton);
    EXPECT_EQ(virtual_tree->topLevelItemCount(), 0);
    EXPECT_EQ(unsplit.Control<QTreeWidget>("7014")->topLevelItem(0)->childCount(), 4);
    unsplit.Next();  // nothing is split now: said, then saved
    ASSERT_EQ(unsplit.messages.size(), 2u);
    EXPECT_EQ(unsplit.messages[1], "No virtual library is configured.");
    EXPECT_EQ(unsplit.wizard().currentId(), 1000);
    EXPECT_EQ(unsplit.Control<QLabel>("title")->text(), "Configuration Saved");  // the unsplit
  }
  const std::string unsplit = Devices();
  EXPECT_NE(unsplit.find("\"number\":0,\"type\":17,\"kind\":\"library\",\"state\":\"ordinary\""),
            std::string::npos)
      << unsplit;
  // The closing quote matters: with it the search does not match inside "virtualized".
  EXPECT_EQ(unsplit.find("\"virtual\""), std::string::npos) << unsplit;
}

// Cancel on the virtual library page asks; No stays, Yes leaves unsaved.
TEST_F(DevSetupTest, CancelAsksFirst) {
  const std::string before = Devices();
  Session session;
  session.Next();
  session.New({1, 2}, "10");
  session.answers = {QMessageBox::No};
  QTest::mouseClick(session.wizard().button(QWizard::CancelButton), Qt::LeftButton);
  ASSERT_EQ(session.messages.size(), 1u);
  EXPECT_EQ(session.messages[0], "Exit Stellan Removable Drive Setup?");
  EXPECT_TRUE(session.wizard().isVisible());
  session.answers = {QMessageBox::Yes};
  QTest::mouseClick(session.wizard().button(QWizard::CancelButton), Qt::LeftButton);
  EXPECT_FALSE(session.wizard().isVisible());
  EXPECT_EQ(session.wizard().result(), QDialog::Rejected);
  EXPECT_EQ(Devices(), before);
}

// Finish on an unchanged configuration says so, and that nothing was saved.
TEST_F(DevSetupTest, FinishWithoutAChangeSaysNothingWasSaved) {
  Session session;
  session.Next();
  ASSERT_EQ(session.wizard().currentId(), 7045);
  session.Next();
  ASSERT_EQ(session.messages.size(), 1u);
  EXPECT_EQ(session.messages[0], "No virtual library is configured.");
  ASSERT_EQ(session.wizard().currentId(), 1000);
  EXPECT_EQ(session.Control<QLabel>("title")->text(), "Configuration Unchanged");
  EXPECT_EQ(session.Control<QLabel>("text")->text().toStdString(),
            "Nothing was changed, so nothing was saved: the virtual library configuration stays "
            "as it was.");
}

TEST_F(DevSetupTest, ScreenshotTourWritesEveryPageAndDialogAndSavesNothing) {
  const std::string before = Devices();
  const std::filesystem::path shots = root_.path() / "shots";
  ASSERT_EQ(Run("devsetup", {"--screenshot", shots.string()}), 0) << output_;
  const QStringList files = QDir(QString::fromStdString(shots.string())).entryList(QDir::Files);
  // The number in a name is the running count of pictures, so one more or one less shifts the
  // names after it. 05 follows the attempt to finish a split under way, 06 the finish without a
  // change, 09 the cancel question on the last page.
  for (const char* expected :
       {"01-page-1001.png", "02-page-7045.png", "03-dialog-new-virtual-library.png",
        "04-page-7045.png", "05-message.png", "06-message.png", "07-page-1000.png",
        "08-page-1002.png", "09-message.png"}) {
    EXPECT_TRUE(files.contains(expected)) << expected << "\n" << output_;
  }
  EXPECT_EQ(Devices(), before);
}

TEST_F(DevSetupTest, HelpAndBadUsage) {
  EXPECT_EQ(Run("devsetup", {"--help"}), 0);
  EXPECT_NE(output_.find("Usage: devsetup [--screenshot DIR]"), std::string::npos) << output_;
  EXPECT_EQ(Run("devsetup", {"--screenshot"}), 2);
  EXPECT_NE(output_.find("--screenshot needs a folder"), std::string::npos) << output_;
}

}  // namespace
}  // namespace tessera::devsetup
