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
#include "wizard/partcfg_binding.h"
#include "wizard/test_host.h"
#include "wizard/virtual_page.h"
#include "wizard/wizard_entry.h"

namespace tessera::wizard {
namespace {

using tessera::partcfg::testing::Section;
using tessera::partcfg::testing::WriteSection;
using testing::Click;
using testing::ClickStateImage;
using testing::Control;
using testing::TestHost;
using testing::TreeText;
using testing::TypeInto;

using tessera::partcfg::testing::kLibraryA;
using tessera::partcfg::testing::kLibraryB;

// A dialog script: tick the drives at these positions (0 = the root item),
// type the slot count (and the volume tags, when given), press OK.
std::function<int(QDialog&)> TickAndOk(std::vector<int> items, QString slot_count,
                                       QString tags = {}) {
  // The values are captured by copy, because the script runs later, when the page opens the
  // dialog, and the arguments are gone by then.
  return [items, slot_count, tags](QDialog& dialog) {
    auto* tree = Control<CTriStateTreeCtrl>(&dialog, kControlDriveTree);
    QTreeWidgetItem* root = tree->topLevelItem(0);
    // Position 0 is the root and position i is child i - 1, so {1, 2} ticks the first two drives;
    // ticking the root ticks every drive below it.
    for (int i : items) ClickStateImage(tree, i == 0 ? root : root->child(i - 1));
    TypeInto(&dialog, kControlSlotsEdit, slot_count);
    if (!tags.isEmpty()) TypeInto(&dialog, kControlVolumeTagsEdit, tags);
    Click(&dialog, 1);
    return dialog.result();
  };
}

// Drives the page through a TestHost in place of the real sheet: `answers` holds the replies to
// message boxes, `dialog_script` acts on the dialog that New opens, and `messages` records what
// was shown. Tree items are replaced at each refresh, so a test fetches an item again after New or
// Delete instead of keeping it.
class VirtualPageTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.Start(); }

  // Reaches the page through the entry, as the host's Next does.
  void Open() {
    // A failed ASSERT inside a helper returns from the helper and not from the test, so the steps
    // after a failed Open would still run.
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
    // Without a recursive flag findItems looks at top-level items, in column 0 by default, so
    // drives are not found. Of two libraries with one name the first is returned.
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
    // The first New rebuilds the trees, so library A has to be looked up and selected again. By
    // then it has two drives and ten slots left; {0} ticks both drives and "10" takes all the
    // slots, which must go together.
    SelectAvailable(kLibraryA);
    host_.dialog_script = TickAndOk({1, 2}, "10");
    Click(page_, kControlNew);
    SelectAvailable(kLibraryA);
    host_.dialog_script = TickAndOk({0}, "10");
    Click(page_, kControlNew);
  }
  QString LastMessage() { return host_.messages.empty() ? "" : host_.messages.back().text; }
  QString Text(int id) { return Control<QLabel>(page_, id)->text(); }

  // Declared first, so the machine root is set up before the machine and the host and is removed
  // after both are destroyed.
  tessera::testing::ScopedMachineRoot root_;
  tessera::partcfg::testing::ExampleMachine machine_;
  TestHost host_;
  QWizardPage* page_ = nullptr;
};

// The entry refuses before any page exists: with just a disk section written it shows one message,
// adds no page and returns the id of the page before.
TEST(VirtualLibWizardEntryTest, WithoutALibraryShowsWhyAndStaysOnThePageBefore) {
  tessera::testing::ScopedMachineRoot root;
  tessera::partcfg::testing::WriteChangerList();
  tessera::partcfg::testing::WriteHostAdapters({"aic78xx"});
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

// Checks the state OnSetActive leaves behind. TreeText writes each top-level item followed by its
// children in brackets, with a semicolon between libraries. The virtual tree is empty, so Delete
// is off, while the first available library is selected and its address filled in without a click.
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
  // Going back without Finish leaves the split unsaved. The second Open must then show library A
  // with all four drives, although the page object is the same one and its trees still held the
  // old items.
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

// Walks the whole path from two splits to the saved configuration. The trees are compared after
// each step: drives move from the available tree to the virtual one, and library A leaves the
// available tree once nothing of it is left.
TEST_F(VirtualPageTest, SplitInTwoStepsShowsBothTreesAndFinishSaves) {
  Open();
  SelectAvailable(kLibraryA);
  host_.dialog_script = TickAndOk({1, 2}, "10", "LB0001-LB0099");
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
  // A separate process reads the configuration back, so the test sees what was stored and not what
  // this process still has in memory.
  tessera::testing::Subprocess tool({"/bin/sh", "-c",
                                     "exec '" + tessera::testing::BinPath("tessera") +
                                         "' devices --json >'" + out.string() + "'"});
  ASSERT_EQ(tool.WaitExitCode(), 0);
  std::stringstream json;
  json << std::ifstream(out).rdbuf();
  // Both parts count the shared cleaning slot. The first has 10 slots of its own plus that one, 11
  // in all, with the run 1 to 10; the second took the last 10, which are 9 of its own, 11 to 19,
  // plus cleaning slot 20.
  for (const char* expected :
       {"\"number\":3,\"type\":17,\"kind\":\"library\",\"state\":\"virtualized\"",
        "\"state\":\"virtual\",\"board\":2,\"bus\":0,\"scsi_id\":0,\"lun\":0,\"drives\":[4,5],"
        "\"slots\":11,\"cleaning_slot\":20,\"parent\":3,\"first_slot\":1,\"last_slot\":10",
        "\"state\":\"virtual\",\"board\":2,\"bus\":0,\"scsi_id\":1,\"lun\":0,\"drives\":[6,7],"
        "\"slots\":10,\"cleaning_slot\":20,\"parent\":3,\"first_slot\":11,\"last_slot\":19"}) {
    EXPECT_NE(json.str().find(expected), std::string::npos) << expected << "\n" << json.str();
  }
  // The first part's rule is saved with it; the second has none.
  const std::string rule =
      "\"first_slot\":1,\"last_slot\":10,\"description\":\"TESSERA TESTLIB-A       1.00\","
      "\"volume_tags\":\"LB0001-LB0099\"}";
  // The second search starts behind the first rule, so the test fails if volume tags turn up again
  // after it.
  const std::size_t at = json.str().find(rule);
  EXPECT_NE(at, std::string::npos) << json.str();
  EXPECT_EQ(json.str().find("volume_tags", at + rule.size()), std::string::npos) << json.str();
}

// Two of library A's drives are still unassigned, so the page stays current. The export taken
// before Open is compared with one taken afterwards to show that the stored configuration was not
// touched.
TEST_F(VirtualPageTest, FinishOnAPartialSplitIsRefusedAndSavesNothing) {
  const std::string before = tessera::partcfg::testing::ExportTapeEngine();
  Open();
  SelectAvailable(kLibraryA);
  host_.dialog_script = TickAndOk({1, 2}, "10");
  Click(page_, kControlNew);
  host_.next();
  EXPECT_EQ(host_.currentId(), kPageVirtualLibraries);
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(LastMessage(), "The selected Library is not fully configured as Virtual Library.");
  EXPECT_EQ(host_.messages.back().icon, QMessageBox::Warning);
  EXPECT_EQ(tessera::partcfg::testing::ExportTapeEngine(), before);
}

// The warning does not hold the page back: Close still runs, with nothing changed to write, and
// the export stays the same.
TEST_F(VirtualPageTest, FinishWithNothingSaysSoAndMovesOn) {
  const std::string before = tessera::partcfg::testing::ExportTapeEngine();
  Open();
  host_.next();
  ASSERT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(LastMessage(), "No virtual library is configured.");
  EXPECT_EQ(host_.messages.back().icon, QMessageBox::Warning);
  EXPECT_EQ(host_.currentId(), kPageAfterFinish);
  EXPECT_EQ(tessera::partcfg::testing::ExportTapeEngine(), before);
}

// The second virtual library is the one selected, but both go: library A returns with its four
// drives. Answering No first shows that the question comes before any change.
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
  // Slots are 0-based here and the shared cleaning slot is counted. The second part starts at 10
  // with 10 slots, so it ends at 10 + 10 - 1 = 19; the first starts at 0 with 11, the eleventh
  // being the cleaning slot, and ends at 10.
  EXPECT_EQ(Text(kControlVirtualDetail), "Start slot : 10, End slot : 19");
  testing::ClickText(tree, tree->topLevelItem(0));
  EXPECT_EQ(Text(kControlVirtualDetail), "Start slot : 0, End slot : 10");
  testing::ClickText(tree, tree->topLevelItem(0)->child(1));
  EXPECT_EQ(Text(kControlVirtualDetail), "Board:0, Bus:0, SCSI ID:5, LUN:0");
  EXPECT_FALSE(Control<QPushButton>(page_, kControlDelete)->isEnabled());
}

// One case for New: its sections replace those of the example machine or add to them before the
// page is opened.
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
  void SetUp() override { tessera::partcfg::testing::WriteExampleMachine(); }
};

// The checks of New before the dialog.
TEST_P(NewRefusalTest, ShowsTheReasonOrOpensTheDialog) {
  for (const Section& section : GetParam().sections) WriteSection(section);
  Open();
  QTreeWidgetItem* library = nullptr;
  // The search goes by device number because a name can occur twice: NoDrives adds device 10 under
  // library B's name, and a lookup by name would return device 8.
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

// Library A's section with the cleaning slot left open, so that this one value decides how a case
// ends.
Section LibraryA(std::uint16_t cleaning_slot) {
  return {3, 17, 3, kLibraryA, {4, 5, 6, 7}, cleaning_slot, "SERIAL-A-0123456789"};
}

// The cleaning slot is 0-based and library A has 20 slots: 18 + 1 = 19 leaves a slot behind it and
// is refused, 19 + 1 = 20 is the last slot, and 0xFFFF stands for no cleaning slot, which skips
// the check. OneDrive lists two drives in its section, so it is the model's limit of one that
// refuses it; NoDrives has an empty drive list.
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
  // After the first New has taken five slots, the slots left no longer equal the cleaning slot
  // plus one, 19 + 1 = 20, but MapSlots still does, so the second New opens the dialog.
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
  // Killed before Open, so that the library cannot answer while the page's entry loads the
  // configuration.
  machine_.library_a().Kill();
  const std::string before = tessera::partcfg::testing::ExportTapeEngine();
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
  EXPECT_EQ(tessera::partcfg::testing::ExportTapeEngine(), before);
}

// One refused OK: `ticked` uses the positions of TickAndOk, and `slot_count` is typed as it
// stands, so it need not be a number at all.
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
  // The locals are captured by reference, which works because the dialog runs and ends inside the
  // Click below. Visibility is read in the script, as the dialog is a local of OnNew and is gone
  // when Click returns.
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

// The slot counts 0 and 21 lie just outside the range 1 to 20. AllDrivesFewerSlots ticks the root,
// and so all four drives, but asks for 19 of the 20 slots, which breaks the rule that all drives
// and all slots go together.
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

// One volume-tag input and its outcome. `stored` decides the branch: null means a refusal, with
// the reason in `problem`; otherwise it is what GetVolumeTagRule must return, which may differ
// from what was typed.
struct TagCase {
  const char* name;
  const char* typed;
  const char* stored;   // the rule read back; null: refused
  const char* problem;  // what the refusal says is wrong
};

class VolumeTagsTest : public VirtualPageTest, public ::testing::WithParamInterface<TagCase> {};

// A rule is stored with the new virtual library and shown in its tool tip;
// what is no rule is refused in words before anything is created, and the
// field keeps the focus.
TEST_P(VolumeTagsTest, StoresTheRuleOrRefusesItBeforeCreating) {
  const TagCase& c = GetParam();
  Open();
  // The device count is compared before and after: a refusal must leave it unchanged, and a
  // success adds one record, the new virtual library, while library A keeps its own.
  std::uint32_t devices_before = 0;
  ASSERT_EQ(partcfg::GetNoOfDevices(&devices_before), 0u);
  SelectAvailable(kLibraryA);
  bool still_open = false;
  bool field_has_focus = false;
  host_.dialog_script = [&](QDialog& dialog) {
    auto* field = Control<QLineEdit>(&dialog, kControlVolumeTagsEdit);
    EXPECT_EQ(field->toolTip().toStdString(),
              "A volume-tag prefix (LB) or a range (LB0001-LB0099) of the cartridges an operator "
              "puts in a mail slot that belong to this library; empty: none");
    const int result = TickAndOk({1, 2}, "10", c.typed)(dialog);
    still_open = dialog.isVisible();
    // focusWidget() gives the child that holds the focus within the dialog, so the check does not
    // depend on the window being the active one.
    field_has_focus = dialog.focusWidget() == field;
    return result;
  };
  Click(page_, kControlNew);
  std::uint32_t devices = 0;
  ASSERT_EQ(partcfg::GetNoOfDevices(&devices), 0u);

  if (c.stored == nullptr) {
    EXPECT_TRUE(still_open);
    EXPECT_TRUE(field_has_focus);
    ASSERT_EQ(host_.messages.size(), 1u);
    EXPECT_EQ(LastMessage().toStdString(),
              "\"" + std::string(c.typed) + "\" is not a volume-tag rule: " + c.problem +
                  ".\nEnter a prefix (LB) or a range of tags of one length (LB0001-LB0099), or "
                  "leave it empty.");
    EXPECT_EQ(host_.messages.back().icon, QMessageBox::Warning);
    EXPECT_EQ(devices, devices_before);
    EXPECT_EQ(TreeText(VirtualTree()), "");
    return;
  }
  EXPECT_TRUE(host_.messages.empty()) << LastMessage().toStdString();
  EXPECT_EQ(devices, devices_before + 1);
  ASSERT_EQ(VirtualTree()->topLevelItemCount(), 1);
  QTreeWidgetItem* made = VirtualTree()->topLevelItem(0);
  PartcfgVolumeTagRule rule{};
  ASSERT_EQ(partcfg::GetVolumeTagRule(GetTreeItemData(made).DeviceNumber, &rule), 0u);
  EXPECT_STREQ(rule.Text, c.stored);
  const QString tip = made->toolTip(0);
  // ItemToolTip adds the volume tags last, so the tip has to end with them; an empty rule adds no
  // such line.
  if (std::string(c.stored).empty()) {
    EXPECT_FALSE(tip.contains("Volume tags")) << tip.toStdString();
  } else {
    EXPECT_TRUE(tip.endsWith(QStringLiteral("\nVolume tags: ") + c.stored)) << tip.toStdString();
  }
  // A drive's tool tip has no rule.
  EXPECT_FALSE(made->child(0)->toolTip(0).contains("Volume tags"));
}

// The cases mark the limits of a rule. PrefixTooLong has 26 letters and 7 digits, 33 characters
// against the 32 allowed; UnevenEnds joins tags of 4 and 6 characters; Backwards has equal lengths
// but the higher tag first. Outer spaces are dropped before storing, while a space inside is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, VolumeTagsTest,
    ::testing::Values(
        TagCase{"Prefix", "LB", "LB", nullptr},
        TagCase{"Range", "LB0001-LB0099", "LB0001-LB0099", nullptr},
        TagCase{"SpacesAroundAreDropped", "  CD0001-CD0050 ", "CD0001-CD0050", nullptr},
        TagCase{"EmptyIsNone", "", "", nullptr},
        TagCase{"SpaceInside", "L B", nullptr, "a prefix is 1 to 32 characters without spaces"},
        TagCase{"PrefixTooLong", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", nullptr,
                "a prefix is 1 to 32 characters without spaces"},
        TagCase{"Backwards", "LB0099-LB0001", nullptr,
                "the first tag of a range comes before the last"},
        TagCase{"UnevenEnds", "LB01-LB0099", nullptr,
                "the two ends of a range have the same length"},
        TagCase{"OpenRange", "LB-", nullptr,
                "a range is two tags of 1 to 32 characters joined by '-'"}),
    [](const ::testing::TestParamInfo<TagCase>& info) { return std::string(info.param.name); });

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
    // One step down goes from 20 to 19. Of the two steps up, the first returns to 20 and the
    // second is held there by the upper end of the range.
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
    // isVisibleTo asks whether the control would show when the dialog does, so a hidden control is
    // told apart from one whose window is not on screen.
    EXPECT_FALSE(Control<QWidget>(&dialog, kControlShared)->isVisibleTo(&dialog));
    Click(&dialog, 2);
    return dialog.result();
  };
  Click(page_, kControlNew);
  EXPECT_EQ(host_.dialogs_run, 1);
  EXPECT_EQ(TreeText(VirtualTree()), "");
}

// queryCancel is called directly, in place of the host, and page_ is cast because it is held as a
// QWizardPage. The answer becomes the return value: false on No, true on Yes.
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
