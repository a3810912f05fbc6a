// CTriStateTreeCtrl: a tree whose items carry a check image with three
// states. A click on the check image or the space bar toggles an item;
// ticking or clearing an item does the same to everything below it, and every
// item above shows the summary of its children. In single-check mode at most
// one top-level branch is ticked (or partial) at a time.
//
// Items show their state image (15 pixels) before their normal image (16
// pixels), drawn together as the item's icon. GUI thread only.
#pragma once

#include <QPersistentModelIndex>
#include <QTreeWidget>

#include "wizard/image_list.h"

namespace tessera::wizard {

enum CheckState : int {
  kCheckNone = 0,  // no check image
  kCheckClear = 1,
  kCheckTicked = 2,
  kCheckPartial = 3,
};

enum class CheckMode { kClear = 1, kToggle = 2 };

class CTriStateTreeCtrl : public QTreeWidget {
  Q_OBJECT

 public:
  explicit CTriStateTreeCtrl(QWidget* parent = nullptr);

  void SetSingleCheckMode(bool on) { single_check_ = on; }
  bool single_check_mode() const { return single_check_; }
  // The image lists: `normal` for the items' images, `state` for the checks.
  void SetImageLists(ImageList normal, ImageList state);

  // Sets the item's normal image (an index of the normal list).
  void SetItemImage(QTreeWidgetItem* item, int image);
  static CheckState ItemState(const QTreeWidgetItem* item);
  // Sets one item's state image only (no propagation).
  void SetItemState(QTreeWidgetItem* item, CheckState state);

  // Clears (kClear) or toggles (kToggle) the item, its descendants, and
  // summarises its ancestors; in single-check mode clears another ticked
  // top-level branch.
  void SetCheck(QTreeWidgetItem* item, CheckMode mode);
  // The item if ticked, else the first following ticked sibling; or null.
  static QTreeWidgetItem* FirstTicked(QTreeWidgetItem* item);
  // The first following ticked sibling, or null.
  static QTreeWidgetItem* NextTicked(QTreeWidgetItem* item);

  // The top-level item ticked or partial in single-check mode, or null.
  QTreeWidgetItem* ticked_root() const;
  void ForgetTickedRoot() { ticked_root_ = QPersistentModelIndex(); }

  // Where the item's check image is drawn, in viewport coordinates.
  QRect StateImageRect(QTreeWidgetItem* item) const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void UpdateIcon(QTreeWidgetItem* item);
  void SetStateDown(QTreeWidgetItem* item, CheckState state);

  bool single_check_ = false;
  ImageList normal_;
  ImageList state_;
  QPersistentModelIndex ticked_root_;
};

}  // namespace tessera::wizard
