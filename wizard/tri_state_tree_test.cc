// The check tree: propagation down and up, single-check mode, the ticked
// item enumeration, and the mouse and keys as a user uses them.
#include "wizard/tri_state_tree.h"

#include <gtest/gtest.h>

#include <QTest>

#include "wizard/test_host.h"

namespace tessera::wizard {
namespace {

class TriStateTreeTest : public ::testing::Test {
 protected:
  // The image lists go in before the items get image indexes. Items start as kCheckClear because
  // without a state they would have no check image to click. Names count from 1 and Drive() from
  // 0, so Drive(0, 0) is "A1".
  void SetUp() override {
    tree_.SetImageLists(NormalImages(), StateImages());
    tree_.resize(300, 300);
    for (const char* name : {"A", "B"}) {
      auto* root = new QTreeWidgetItem(&tree_, {name});
      tree_.SetItemState(root, kCheckClear);
      for (int d = 1; d <= 3; ++d) {
        auto* drive = new QTreeWidgetItem(root, {QString(name) + QString::number(d)});
        tree_.SetItemState(drive, kCheckClear);
        tree_.SetItemImage(drive, kImageDrive);
      }
      // Rows under a collapsed root have no rectangle on screen, so the mouse tests could not
      // click them.
      root->setExpanded(true);
    }
    // Showing the tree and running pending events lays it out before a test asks where an item is.
    tree_.show();
    QApplication::processEvents();
  }
  QTreeWidgetItem* Root(int i) { return tree_.topLevelItem(i); }
  QTreeWidgetItem* Drive(int root, int d) { return Root(root)->child(d); }
  // "root:children" states, such as "3:211".
  std::string States(int root) {
    // The digits are CheckState values: "3:121" is a partial root whose second child alone is
    // ticked.
    std::string text = std::to_string(CTriStateTreeCtrl::ItemState(Root(root))) + ":";
    for (int d = 0; d < Root(root)->childCount(); ++d) {
      text += std::to_string(CTriStateTreeCtrl::ItemState(Drive(root, d)));
    }
    return text;
  }

  CTriStateTreeCtrl tree_;
};

TEST_F(TriStateTreeTest, DrivesSummariseIntoTheirLibrary) {
  tree_.SetCheck(Drive(0, 1), CheckMode::kToggle);
  EXPECT_EQ(States(0), "3:121");
  tree_.SetCheck(Drive(0, 0), CheckMode::kToggle);
  tree_.SetCheck(Drive(0, 2), CheckMode::kToggle);
  EXPECT_EQ(States(0), "2:222");
  tree_.SetCheck(Root(0), CheckMode::kClear);
  EXPECT_EQ(States(0), "1:111");
  tree_.SetCheck(Root(0), CheckMode::kToggle);
  EXPECT_EQ(States(0), "2:222");
  // Clearing one drive of a full branch gives "3:122", so the next toggle of the root starts from
  // partial.
  tree_.SetCheck(Drive(0, 0), CheckMode::kToggle);
  tree_.SetCheck(Root(0), CheckMode::kToggle);  // partial toggles to clear
  EXPECT_EQ(States(0), "1:111");
}

TEST_F(TriStateTreeTest, AnItemWithoutCheckImageBecomesTickedWithItsChildren) {
  // Neither item is given a state, so both begin at kCheckNone.
  auto* bare = new QTreeWidgetItem(&tree_, {"C"});
  auto* child = new QTreeWidgetItem(bare, {"C1"});
  tree_.SetCheck(bare, CheckMode::kToggle);
  EXPECT_EQ(CTriStateTreeCtrl::ItemState(bare), kCheckTicked);
  EXPECT_EQ(CTriStateTreeCtrl::ItemState(child), kCheckTicked);
}

TEST_F(TriStateTreeTest, SingleCheckModeKeepsOneBranch) {
  tree_.SetSingleCheckMode(true);
  // Ticking one drive leaves root A only partial, which is enough to make it the remembered
  // branch.
  tree_.SetCheck(Drive(0, 0), CheckMode::kToggle);
  EXPECT_EQ(tree_.ticked_root(), Root(0));
  // Ticking B must clear all of A, its drive included, and not just A's root.
  tree_.SetCheck(Root(1), CheckMode::kToggle);
  EXPECT_EQ(States(0), "1:111");
  EXPECT_EQ(States(1), "2:222");
  EXPECT_EQ(tree_.ticked_root(), Root(1));
  tree_.SetCheck(Root(1), CheckMode::kToggle);
  EXPECT_EQ(tree_.ticked_root(), nullptr);
  // A forgotten root survives its tree being emptied.
  tree_.SetCheck(Root(0), CheckMode::kToggle);
  // clear() deletes the items. The tree remembers its branch as a persistent model index, which
  // turns invalid here, so ticked_root() gives null and not a dangling pointer.
  tree_.clear();
  EXPECT_EQ(tree_.ticked_root(), nullptr);
}

TEST_F(TriStateTreeTest, FirstAndNextTickedEnumerateTickedSiblings) {
  EXPECT_EQ(CTriStateTreeCtrl::FirstTicked(Drive(0, 0)), nullptr);
  tree_.SetCheck(Drive(0, 1), CheckMode::kToggle);
  tree_.SetCheck(Drive(0, 2), CheckMode::kToggle);
  // The search starts at an item that is not ticked and has to move on to its siblings.
  EXPECT_EQ(CTriStateTreeCtrl::FirstTicked(Drive(0, 0)), Drive(0, 1));
  EXPECT_EQ(CTriStateTreeCtrl::NextTicked(Drive(0, 1)), Drive(0, 2));
  EXPECT_EQ(CTriStateTreeCtrl::NextTicked(Drive(0, 2)), nullptr);
  // Partial items are not enumerated.
  EXPECT_EQ(CTriStateTreeCtrl::FirstTicked(Root(0)), nullptr);
}

TEST_F(TriStateTreeTest, AClickOnTheCheckImageTogglesAndOnTheTextSelects) {
  testing::ClickStateImage(&tree_, Drive(0, 1));
  EXPECT_EQ(States(0), "3:121");
  // The text click makes the third drive current and leaves its state alone.
  testing::ClickText(&tree_, Drive(0, 2));
  EXPECT_EQ(States(0), "3:121");
  EXPECT_EQ(tree_.currentItem(), Drive(0, 2));
  testing::ClickStateImage(&tree_, Drive(0, 1));
  EXPECT_EQ(States(0), "1:111");
}

TEST_F(TriStateTreeTest, SpaceTogglesTheSelectedItemAndArrowsOnlyMove) {
  tree_.setFocus();
  tree_.setCurrentItem(Root(0));
  QTest::keyClick(&tree_, Qt::Key_Down);
  EXPECT_EQ(tree_.currentItem(), Drive(0, 0));
  EXPECT_EQ(States(0), "1:111");
  QTest::keyClick(&tree_, Qt::Key_Space);
  EXPECT_EQ(States(0), "3:211");
  // Up returns to root A, which is partial by now, so Space clears the whole branch.
  QTest::keyClick(&tree_, Qt::Key_Up);
  QTest::keyClick(&tree_, Qt::Key_Space);
  EXPECT_EQ(States(0), "1:111");
  EXPECT_EQ(tree_.currentItem(), Root(0));
}

}  // namespace
}  // namespace tessera::wizard
