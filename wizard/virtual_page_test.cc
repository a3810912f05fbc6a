// The virtual library page and the new virtual library dialog, driven as an
// administrator would (clicks, keys, the dialog's fields) on a machine root
// with the example tape engine configuration: library A (DEVICE3, drives 4
// to 7, 20 slots, cleaning slot 19) and library B (DEVICE8, drives 1 and 2),
// both answering as simulated libraries.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <fstream>
#include <sstream>

#include "config_api/test_machine.h"
#include "testing/machine_root.h"
#include "testing/subprocess.h"
#include "wizard/new_virtual_lib_dialog.h"
#include "wizard/test_host.h"
#include "wizard/virtual_page.h"
#include "wizard/wizard_entry.h"

namespace tessera::wizard {
namespace {

using partcfg::testing::Section;
using partcfg::testing::WriteSection;
using testing::Click;
using testing::ClickStateImage;
using testing::Control;
using testing::TestHost;
using testing::TreeText;
using testing::TypeInto;

using partcfg::testing::kLibraryA;
using partcfg::testing::kLibraryB;

// A dialog script: tick the drives at these positions (0 = the root item),
// type the slot count, press OK.
std::function<int(QDialog&)> TickAndOk(std::vector<int> items, QString slot_count) {
  return [items, slot_count](QDialog& dialog) {
    auto* tree = Control<CTriStateTreeCtrl>(&dialog, kControlDriveTree);
    QTreeWidgetItem* root = tree->topLevelItem(0);
    for (int i : items) ClickStateImage(tree, i == 0 ? root : root->child(i - 1));
    TypeInto(&dialog, kControlSlotsEdit, slot_count);
    Click(&dialog, 1);
    return dialog.result();
  };
}

class VirtualPageTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.Start(); }

  // Reaches the page through the entry, as the host's Next does.
  void Open() {
    ASSERT_EQ(VirtualLibWizardEntry(), static_cast<std::uint32_t>(kPageVirtualLibraries));
    host_.Enter(kPageVirtualLibraries);
    ASSERT_EQ(host_.currentId(), kPageVirtualLibraries);
    page_ = host_.currentPage();
  }
  CTriStateTreeCtrl* VirtualTree() {
    return Control<CTriStateTreeCtrl>(page_, kControlVirtualTree);
  }
  CTriStateTreeCtrl* AvailableTree() {
    return Control<CTriStateTreeCtrl>(page_, kControlAvailableTree);
  }
  QTreeWidgetItem* Available(const char* name) {
    const auto found = AvailableTree()->findItems(name, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.front();
  }
  void SelectAvailable(const char* name) {
    QTreeWidgetItem* item = Available(name);
    ASSERT_NE(item, nullptr) << name;
    testing::ClickText(AvailableTree(), item);
  }
  // Library A split in two steps: drives 4,5 with 10 slots, then the rest.
  void SplitLibraryA() {
    SelectAvailable(kLibraryA);
    host_.dialog_script = TickAndOk({1, 2}, "10");
    Click(page_, kControlNew);
    SelectAvailable(kLibraryA);
    host_.dialog_script = TickAndOk({0}, "10");
    Click(page_, kControlNew);
  }
  QString LastMessage() { return host_.messages.empty() ? "" : host_.messages.back().text; }
  QString Text(int id) { return Control<QLabel>(page_, id)->text(); }

  tessera::testing::ScopedMachineRoot root_;
  partcfg::testing::ExampleMachine machine_;
  TestHost host_;
  QWizardPage* page_ = nullptr;
};

TEST(VirtualLibWizardEntryTest, WithoutALibraryShowsWhyAndStaysOnThePageBefore) {
  tessera::testing::ScopedMachineRoot root;
  partcfg::testing::WriteChangerList();
  partcfg::testing::WriteHostAdapters({"aic78xx"});
  WriteSection({0, 5, 0, "DISK"});
  TestHost host;
  EXPECT_EQ(VirtualLibWizardEntry(), static_cast<std::uint32_t>(kPageBefore));
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text.toStdString(),
            "One or more Tape Libraries are not fully configured.\nYou have to configure the "
            "Tape Library first before configuring Virtual Library.");
  EXPECT_EQ(host.messages[0].caption, "Virtual Library Configuration");
  EXPECT_EQ(host.messages[0].icon, QMessageBox::NoIcon);
  EXPECT_EQ(host.messages[0].buttons, QMessageBox::Ok);
  EXPECT_EQ(host.pages_added, 0);
  EXPECT_EQ(host.page(kPageVirtualLibraries), nullptr);
}

TEST_F(VirtualPageTest, ShowsTheLibrariesWithTheirDrivesAndFinishOnNext) {
  Open();
  EXPECT_EQ(TreeText(VirtualTree()), "");
  EXPECT_EQ(TreeText(AvailableTree()),
            "TESSERA TESTLIB-A       1.00[TAPE DRIVE A4,TAPE DRIVE A5,TAPE DRIVE A6,TAPE DRIVE A7];"
            "TESSERA TESTLIB-B       1.00[TAPE DRIVE B1,TAPE DRIVE B2];TESSERA FLAGGED[DISK]");
  EXPECT_EQ(AvailableTree()->currentItem(), AvailableTree()->topLevelItem(0));
  EXPECT_TRUE(Control<QPushButton>(page_, kControlNew)->isEnabled());
  EXPECT_FALSE(Control<QPushButton>(page_, kControlDelete)->isEnabled());
  EXPECT_EQ(host_.buttonText(QWizard::NextButton), "Finish");
  EXPECT_EQ(Text(kControlTitle), "Device Configuration");
  EXPECT_EQ(Text(kControlSubtitle), "From here you can configure your virtual library.");
  EXPECT_EQ(Text(kControlAvailableDetail), "Board:0, Bus:0, SCSI ID:3, LUN:0");

  // A drive of the available tree: its address, and no New for a drive.
  testing::ClickText(AvailableTree(), Available(kLibraryB)->child(1));
  EXPECT_EQ(Text(kControlAvailableDetail), "Board:0, Bus:0, SCSI ID:2, LUN:0");
  EXPECT_FALSE(Control<QPushButton>(page_, kControlNew)->isEnabled());

  host_.back();
  EXPECT_EQ(host_.currentId(), kPageBefore);
  EXPECT_EQ(host_.buttonText(QWizard::NextButton), "Next >");
}

// A second call adds no second page and reloads the configuration: what the
// first one changed and did not save is gone.
TEST_F(VirtualPageTest, SecondEntryReusesThePageAndReloads) {
  Open();
  SelectAvailable(kLibraryA);
  host_.dialog_script = TickAndOk({1, 2}, "10");
  Click(page_, kControlNew);
  EXPECT_EQ(VirtualTree()->topLevelItemCount(), 1);
  host_.back();
  Open();
  EXPECT_EQ(host_.pages_added, 1);
  EXPECT_EQ(host_.currentPage(), page_);
  EXPECT_EQ(TreeText(VirtualTree()), "");
  EXPECT_EQ(Available(kLibraryA)->childCount(), 4);
}

TEST_F(VirtualPageTest, SplitInTwoStepsShowsBothTreesAndFinishSaves) {
  Open();
  SelectAvailable(kLibraryA);
  host_.dialog_script = TickAndOk({1, 2}, "10");
  Click(page_, kControlNew);
  EXPECT_EQ(TreeText(VirtualTree()), "TESSERA TESTLIB-A       1.00[TAPE DRIVE A4,TAPE DRIVE A5]");
  EXPECT_EQ(TreeText(AvailableTree()),
            "TESSERA TESTLIB-A       1.00[TAPE DRIVE A6,TAPE DRIVE A7];"
            "TESSERA TESTLIB-B       1.00[TAPE DRIVE B1,TAPE DRIVE B2];TESSERA FLAGGED[DISK]");

  // The dialog offers only what is left: ten slots.
  SelectAvailable(kLibraryA);
  host_.dialog_script = [](QDialog& dialog) {
    EXPECT_EQ(Control<QLabel>(&dialog, kControlSlotsLeft)->text(), "10");
    EXPECT_EQ(Control<QLineEdit>(&dialog, kControlSlotsEdit)->text(), "10");
    return TickAndOk({0}, "10")(dialog);
  };
  Click(page_, kControlNew);
  EXPECT_EQ(TreeText(VirtualTree()),
            "TESSERA TESTLIB-A       1.00[TAPE DRIVE A4,TAPE DRIVE A5];"
            "TESSERA TESTLIB-A       1.00[TAPE DRIVE A6,TAPE DRIVE A7]");
  EXPECT_EQ(TreeText(AvailableTree()),
            "TESSERA TESTLIB-B       1.00[TAPE DRIVE B1,TAPE DRIVE B2];TESSERA FLAGGED[DISK]");
  EXPECT_TRUE(host_.messages.empty()) << LastMessage().toStdString();

  host_.next();
  EXPECT_EQ(host_.currentId(), kPageAfterFinish);
  EXPECT_TRUE(host_.messages.empty()) << LastMessage().toStdString();

  // The registry holds what the command line shows.
  const std::filesystem::path out = root_.path() / "devices.json";
  tessera::testing::Subprocess tool({"/bin/sh", "-c",
                                     "exec '" + tessera::testing::BinPath("tessera") +
                                         "' devices --json >'" + out.string() + "'"});
  ASSERT_EQ(tool.WaitExitCode(), 0);
  std::stringstream json;
  json << std::ifstream(out).rdbuf();
  for (const char* expected :
       {"\"number\":3,\"type\":17,\"kind\":\"library\",\"state\":\"virtualized\"",
        "\"state\":\"virtual\",\"board\":2,\"bus\":0,\"scsi_id\":0,\"lun\":0,\"drives\":[4,5],"
        "\"slots\":11,\"cleaning_slot\":20,\"parent\":3,\"first_slot\":1,\"last_slot\":10",
        "\"state\":\"virtual\",\"board\":2,\"bus\":0,\"scsi_id\":1,\"lun\":0,\"drives\":[6,7],"
        "\"slots\":10,\"cleaning_slot\":20,\"parent\":3,\"first_slot\":11,\"last_slot\":19"}) {
    EXPECT_NE(json.str().find(expected), std::string::npos) << expected << "\n" << json.str();
  }
}

TEST_F(VirtualPageTest, FinishOnAPartialSplitIsRefusedAndSavesNothing) {
  const std::string before = partcfg::testing::ExportTapeEngine();
  Open();
  SelectAvailable(kLibraryA);
  host_.dialog_script = TickAndOk({1, 2}, "10");
  Click(page_, kControlNew);
  host_.next();
  EXPECT_EQ(host_.currentId(), kPageVirtualLibraries);
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(LastMessage(), "The selected Library is not fully configured as Virtual Library.");
  EXPECT_EQ(host_.messages.back().icon, QMessageBox::Warning);
  EXPECT_EQ(partcfg::testing::ExportTapeEngine(), before);
}

TEST_F(VirtualPageTest, FinishWithNothingSaysSoAndMovesOn) {
  const std::string before = partcfg::testing::ExportTapeEngine();
  Open();
  host_.next();
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(LastMessage(), "No virtual library is configured.");
  EXPECT_EQ(host_.messages.back().icon, QMessageBox::Warning);
  EXPECT_EQ(host_.currentId(), kPageAfterFinish);
  EXPECT_EQ(partcfg::testing::ExportTapeEngine(), before);
}

TEST_F(VirtualPageTest, DeleteAnsweredNoChangesNothingAndYesDeletesTheWholeSplit) {
  Open();
  SplitLibraryA();
  const QString split = TreeText(VirtualTree());
  ASSERT_EQ(VirtualTree()->topLevelItemCount(), 2);
  testing::ClickText(VirtualTree(), VirtualTree()->topLevelItem(1));
  ASSERT_TRUE(Control<QPushButton>(page_, kControlDelete)->isEnabled());
  EXPECT_FALSE(Control<QPushButton>(page_, kControlNew)->isEnabled());

  host_.answers = {QMessageBox::No};
  Click(page_, kControlDelete);
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(host_.messages[0].text.toStdString(),
            "If you delete this virtual library, all the virtual libraries configuration will be "
            "lost.\n Are you sure you want to delete this virtual library?");
  EXPECT_EQ(host_.messages[0].icon, QMessageBox::Question);
  EXPECT_EQ(host_.messages[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(TreeText(VirtualTree()), split);

  host_.answers = {QMessageBox::Yes};
  Click(page_, kControlDelete);
  EXPECT_EQ(TreeText(VirtualTree()), "");
  EXPECT_EQ(Available(kLibraryA)->childCount(), 4);
}

TEST_F(VirtualPageTest, DetailTextsOfVirtualLibrariesAndDrives) {
  Open();
  SplitLibraryA();
  QTreeWidget* tree = VirtualTree();
  testing::ClickText(tree, tree->topLevelItem(1));
  EXPECT_EQ(Text(kControlVirtualDetail), "Start slot : 10, End slot : 19");
  testing::ClickText(tree, tree->topLevelItem(0));
  EXPECT_EQ(Text(kControlVirtualDetail), "Start slot : 0, End slot : 10");
  testing::ClickText(tree, tree->topLevelItem(0)->child(1));
  EXPECT_EQ(Text(kControlVirtualDetail), "Board:0, Bus:0, SCSI ID:5, LUN:0");
  EXPECT_FALSE(Control<QPushButton>(page_, kControlDelete)->isEnabled());
}

struct NewRefusal {
  const char* name;
  std::vector<Section> sections;  // written over the example machine
  std::uint32_t library;          // the device number of the library selected
  const char* message;            // empty: the dialog opens
};

// The checks come before any split, from the sections and the changer
// list's models: nothing needs to answer (a library at DEVICE8 answering
// with two drives would hide the one-drive model).
class NewRefusalTest : public VirtualPageTest, public ::testing::WithParamInterface<NewRefusal> {
 protected:
  void SetUp() override { partcfg::testing::WriteExampleMachine(); }
};

// The checks of New before the dialog.
TEST_P(NewRefusalTest, ShowsTheReasonOrOpensTheDialog) {
  for (const Section& section : GetParam().sections) WriteSection(section);
  Open();
  QTreeWidgetItem* library = nullptr;
  for (int i = 0; i < AvailableTree()->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = AvailableTree()->topLevelItem(i);
    if (GetTreeItemData(item).DeviceNumber == GetParam().library) library = item;
  }
  ASSERT_NE(library, nullptr) << TreeText(AvailableTree()).toStdString();
  testing::ClickText(AvailableTree(), library);
  Click(page_, kControlNew);
  if (std::string(GetParam().message).empty()) {
    EXPECT_EQ(host_.dialogs_run, 1);
    EXPECT_TRUE(host_.messages.empty()) << LastMessage().toStdString();
  } else {
    EXPECT_EQ(host_.dialogs_run, 0);
    ASSERT_EQ(host_.messages.size(), 1u) << TreeText(AvailableTree()).toStdString();
    EXPECT_EQ(LastMessage().toStdString(), GetParam().message);
    EXPECT_EQ(host_.messages.back().icon, QMessageBox::Warning);
  }
}

constexpr char kCleaningSlotText[] =
    "The selected library does not have the last slot as cleaning slot .To configure this "
    "library as Virtual Library, the cleaning slot must be the last slot. ";
constexpr char kTwoDrivesText[] =
    "You must have atleast two drives to configure this library as Virtual Library.";

Section LibraryA(std::uint16_t cleaning_slot) {
  return {3, 17, 3, kLibraryA, {4, 5, 6, 7}, cleaning_slot, "SERIAL-A-0123456789"};
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, NewRefusalTest,
    ::testing::Values(NewRefusal{"CleaningSlot18Of20", {LibraryA(18)}, 3, kCleaningSlotText},
                      NewRefusal{"CleaningSlot19Of20", {LibraryA(19)}, 3, ""},
                      NewRefusal{"NoCleaningSlot", {LibraryA(0xFFFF)}, 3, ""},
                      NewRefusal{"OneDrive",
                                 {{8, 17, 8, "TESSERA ONEDRIVE", {1, 2}, 9, "SERIAL-B-0123456789"}},
                                 8,
                                 kTwoDrivesText},
                      NewRefusal{"NoDrives",
                                 {{10, 17, 10, kLibraryB, {}, 9, "SERIAL-N-0123456789"}},
                                 10,
                                 kTwoDrivesText}),
    [](const ::testing::TestParamInfo<NewRefusal>& info) { return std::string(info.param.name); });

// During a split the library counts only the slots left; its cleaning slot
// is still its last.
TEST_F(VirtualPageTest, CleaningSlotRuleHoldsDuringASplit) {
  Open();
  SelectAvailable(kLibraryA);
  host_.dialog_script = TickAndOk({1}, "5");
  Click(page_, kControlNew);
  SelectAvailable(kLibraryA);
  host_.dialog_script = nullptr;
  Click(page_, kControlNew);
  EXPECT_EQ(host_.dialogs_run, 2);
  EXPECT_TRUE(host_.messages.empty()) << LastMessage().toStdString();
}

// A library that did not answer has only the changer list's slot count:
// OK is refused by the configuration API, and Finish saves nothing.
TEST_F(VirtualPageTest, AnUnansweredLibraryIsNotSplit) {
  machine_.library_a().Kill();
  const std::string before = partcfg::testing::ExportTapeEngine();
  Open();
  SelectAvailable(kLibraryA);
  host_.dialog_script = TickAndOk({1, 2}, "10");
  Click(page_, kControlNew);
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_TRUE(LastMessage().startsWith("This virtual library would go beyond a limit"))
      << LastMessage().toStdString();
  EXPECT_EQ(TreeText(VirtualTree()), "");
  EXPECT_EQ(Available(kLibraryA)->childCount(), 4);
  host_.next();
  EXPECT_EQ(partcfg::testing::ExportTapeEngine(), before);
}

struct DialogRefusal {
  const char* name;
  std::vector<int> ticked;
  const char* slot_count;
  const char* message;
};

class DialogRefusalTest : public VirtualPageTest,
                          public ::testing::WithParamInterface<DialogRefusal> {};

// A refused OK shows why, and the dialog stays open with nothing created.
TEST_P(DialogRefusalTest, ShowsWhyAndStays) {
  Open();
  SelectAvailable(kLibraryA);
  bool still_open = false;
  host_.dialog_script = [&](QDialog& dialog) {
    const int result = TickAndOk(GetParam().ticked, GetParam().slot_count)(dialog);
    still_open = dialog.isVisible();
    return result;
  };
  Click(page_, kControlNew);
  EXPECT_TRUE(still_open);
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(LastMessage().toStdString(), GetParam().message);
  EXPECT_EQ(TreeText(VirtualTree()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Choices, DialogRefusalTest,
    ::testing::Values(
        DialogRefusal{
            "NoDrive", {}, "10", "Please assign at least one drive to the selected library"},
        DialogRefusal{"NoSlot", {1}, "0", "The slot number should be between 1 and 20."},
        DialogRefusal{"OneSlotTooMany", {1}, "21", "The slot number should be between 1 and 20."},
        DialogRefusal{"NotAnInteger", {1}, "", "Please enter an integer."},
        DialogRefusal{"AllDrivesFewerSlots",
                      {0},
                      "19",
                      "If you want to assign all the drives for this Virtual Library, you must "
                      "assign all the slots.\nIf you want to assign all the slots for this "
                      "Virtual Library, you must assign all the drives."}),
    [](const ::testing::TestParamInfo<DialogRefusal>& info) {
      return std::string(info.param.name);
    });

TEST_F(VirtualPageTest, DialogStartsWithEverySlotLeftAndTheSpinRange) {
  Open();
  SelectAvailable(kLibraryA);
  host_.dialog_script = [](QDialog& dialog) {
    EXPECT_EQ(dialog.windowTitle(), "New Virtual Library Properties");
    EXPECT_EQ(Control<QLabel>(&dialog, kControlSlotsLeft)->text(), "20");
    auto* spin = Control<SpinButtons>(&dialog, kControlSlotsSpin);
    EXPECT_EQ(spin->low(), 1);
    EXPECT_EQ(spin->high(), 20);
    EXPECT_EQ(spin->accelerated_step(), 1);  // five from 50 slots left
    auto* edit = Control<QLineEdit>(&dialog, kControlSlotsEdit);
    EXPECT_EQ(edit->text(), "20");
    QTest::mouseClick(spin->down_button(), Qt::LeftButton);
    EXPECT_EQ(edit->text(), "19");
    QTest::mouseClick(spin->up_button(), Qt::LeftButton);
    QTest::mouseClick(spin->up_button(), Qt::LeftButton);
    EXPECT_EQ(edit->text(), "20");  // not beyond the range
    auto* tree = Control<CTriStateTreeCtrl>(&dialog, kControlDriveTree);
    EXPECT_EQ(
        TreeText(tree),
        "TESSERA TESTLIB-A       1.00[TAPE DRIVE A4,TAPE DRIVE A5,TAPE DRIVE A6,TAPE DRIVE A7]");
    EXPECT_EQ(CTriStateTreeCtrl::ItemState(tree->topLevelItem(0)), kCheckClear);
    testing::ClickText(tree, tree->topLevelItem(0)->child(2));
    EXPECT_EQ(Control<QLabel>(&dialog, kControlDriveDetail)->text(),
              "Board:0, Bus:0, SCSI ID:6, LUN:0");
    EXPECT_FALSE(Control<QWidget>(&dialog, kControlShared)->isVisibleTo(&dialog));
    Click(&dialog, 2);
    return dialog.result();
  };
  Click(page_, kControlNew);
  EXPECT_EQ(host_.dialogs_run, 1);
  EXPECT_EQ(TreeText(VirtualTree()), "");
}

TEST_F(VirtualPageTest, CancelAsksTheQuestionAndCancelsOnlyOnYes) {
  Open();
  host_.answers = {QMessageBox::No};
  ASSERT_FALSE(qobject_cast<CVirtualPage1*>(page_)->queryCancel());
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(LastMessage(), "Exit Stellan Removable Drive Setup?");
  EXPECT_EQ(host_.messages.back().icon, QMessageBox::Warning);
  host_.answers = {QMessageBox::Yes};
  EXPECT_TRUE(qobject_cast<CVirtualPage1*>(page_)->queryCancel());
}

}  // namespace
}  // namespace tessera::wizard
