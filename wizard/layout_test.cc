// The page and the dialog rendered offscreen from their templates: every
// control lies inside its parent and no two visible controls overlap.
#include <gtest/gtest.h>

#include <QGroupBox>

#include "config_api/test_machine.h"
#include "testing/machine_root.h"
#include "wizard/new_virtual_lib_dialog.h"
#include "wizard/test_host.h"
#include "wizard/virtual_page.h"
#include "wizard/wizard_entry.h"

namespace tessera::wizard {
namespace {

using testing::Control;

// The visible controls that the template places directly on `parent`.
std::vector<QWidget*> Controls(QWidget* parent, QWidget* top) {
  std::vector<QWidget*> controls;
  // Direct children only, because a geometry is relative to the parent and can be compared only
  // between siblings.
  for (QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // Place gives each control a name, so unnamed children are not the template's. isVisibleTo
    // asks whether the child would show if top were shown, so it works for windows not on screen
    // and leaves out the hidden clean-mode group.
    if (!child->objectName().isEmpty() && child->isVisibleTo(top)) controls.push_back(child);
  }
  return controls;
}

// Checks the controls of one parent against its area and against each other, then does the same
// inside group boxes. The count is a pointer so that nested calls add to one total.
void ExpectLaidOut(QWidget* parent, QWidget* top, int* count) {
  const std::vector<QWidget*> controls = Controls(parent, top);
  for (std::size_t i = 0; i < controls.size(); ++i) {
    QWidget* a = controls[i];
    ++*count;
    SCOPED_TRACE(a->objectName().toStdString());
    EXPECT_FALSE(a->geometry().isEmpty());
    EXPECT_TRUE(parent->rect().contains(a->geometry()))
        << "outside " << parent->objectName().toStdString();
    for (std::size_t j = i + 1; j < controls.size(); ++j) {
      EXPECT_FALSE(a->geometry().intersects(controls[j]->geometry()))
          << "overlaps " << controls[j]->objectName().toStdString();
    }
    if (qobject_cast<QGroupBox*>(a) != nullptr) ExpectLaidOut(a, top, count);
  }
}

TEST(LayoutTest, PageAndDialogControlsLieInsideTheirParentsWithoutOverlap) {
  tessera::testing::ScopedMachineRoot root;
  partcfg::testing::WriteExampleMachine();
  testing::TestHost host;
  ASSERT_EQ(VirtualLibWizardEntry(), static_cast<std::uint32_t>(kPageVirtualLibraries));
  host.Enter(kPageVirtualLibraries);
  QWizardPage* page = host.currentPage();
  ASSERT_NE(page, nullptr);
  const DialogUnits units(TemplateFont());
  EXPECT_EQ(page->size(), units.ToPixels(369, 205));
  EXPECT_FALSE(page->grab().isNull());
  int count = 0;
  ExpectLaidOut(page, page, &count);
  // The total backs up the checks above, which would pass silently if controls were missing or
  // unnamed.
  EXPECT_EQ(count, 14);

  bool dialog_checked = false;
  // Answers the dialog in place of a user. With Rejected, accept does not run and no library is
  // created.
  host.dialog_script = [&](QDialog& dialog) {
    EXPECT_EQ(dialog.size(), units.ToPixels(357, 183));
    EXPECT_FALSE(dialog.grab().isNull());
    int controls = 0;
    ExpectLaidOut(&dialog, &dialog, &controls);
    // Eleven controls directly on the dialog and the label inside the detail group.
    EXPECT_EQ(controls, 12);
    dialog_checked = true;
    return int(QDialog::Rejected);
  };
  testing::ClickText(Control<QTreeWidget>(page, kControlAvailableTree),
                     Control<QTreeWidget>(page, kControlAvailableTree)->topLevelItem(0));
  testing::Click(page, kControlNew);
  // Without the flag, a dialog that never opened would leave its expectations unrun and the test
  // would still pass.
  EXPECT_TRUE(dialog_checked);
}

}  // namespace
}  // namespace tessera::wizard
