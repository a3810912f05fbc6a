/*
 * Shows a tree whose items carry a check state, painted together with the item's image into one
 * icon. A click on the check or the space bar goes to SetCheck, which sets the item and its
 * descendants and then recomputes each ancestor from its children. In single-check mode it also
 * clears the root that was ticked before. State and image number live in item data, and UpdateIcon
 * repaints the icon whenever one of them is set.
 */
#include "wizard/tri_state_tree.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionViewItem>

namespace tessera::wizard {
namespace {
constexpr int kStateRole = Qt::UserRole + 10;
constexpr int kImageRole = Qt::UserRole + 11;
constexpr int kStateWidth = 15;
constexpr int kImageWidth = 16;
}  // namespace

CTriStateTreeCtrl::CTriStateTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
  setHeaderHidden(true);
  setColumnCount(1);
  setIconSize(QSize(kImageWidth, kImageWidth));
}

void CTriStateTreeCtrl::SetImageLists(ImageList normal, ImageList state) {
  normal_ = std::move(normal);
  state_ = std::move(state);
  // 31 pixels with check images, 16 without. Icons already painted keep their old size and images
  // until their item's state or image is set again, so the lists belong before the items.
  const int width = (state_.count() > 0 ? kStateWidth : 0) + kImageWidth;
  setIconSize(QSize(width, kImageWidth));
}

CheckState CTriStateTreeCtrl::ItemState(const QTreeWidgetItem* item) {
  if (item == nullptr) return kCheckNone;
  // An item that was never given a state reads as 0, which has no check image.
  return CheckState(item->data(0, kStateRole).toInt() & 3);
}

void CTriStateTreeCtrl::SetItemImage(QTreeWidgetItem* item, int image) {
  item->setData(0, kImageRole, image);
  UpdateIcon(item);
}

void CTriStateTreeCtrl::SetItemState(QTreeWidgetItem* item, CheckState state) {
  item->setData(0, kStateRole, static_cast<int>(state));
  UpdateIcon(item);
}

void CTriStateTreeCtrl::UpdateIcon(QTreeWidgetItem* item) {
  const QVariant image = item->data(0, kImageRole);
  const CheckState state = ItemState(item);
  QPixmap icon(iconSize());
  icon.fill(Qt::transparent);
  QPainter painter(&icon);
  int x = 0;
  if (state_.count() > 0) {
    // Index 0 means no check image: the room stays empty.
    if (state != kCheckNone) {
      const QPixmap check = state_.Image(state);
      painter.drawPixmap(0, (icon.height() - check.height()) / 2, check);
    }
    // Moves the image right even when no check was drawn, so images line up across items.
    x = kStateWidth;
  }
  if (image.isValid()) painter.drawPixmap(x, 0, normal_.Image(image.toInt()));
  // The painter must let go of the pixmap before the icon takes it.
  painter.end();
  item->setIcon(0, QIcon(icon));
}

void CTriStateTreeCtrl::SetStateDown(QTreeWidgetItem* item, CheckState state) {
  SetItemState(item, state);
  for (int i = 0; i < item->childCount(); ++i) SetStateDown(item->child(i), state);
}

void CTriStateTreeCtrl::SetCheck(QTreeWidgetItem* item, CheckMode mode) {
  if (item == nullptr) return;
  CheckState next = kCheckClear;
  if (mode == CheckMode::kToggle) {
    const CheckState current = ItemState(item);
    // A partly ticked item toggles to clear, and its whole subtree with it.
    next = (current == kCheckTicked || current == kCheckPartial) ? kCheckClear : kCheckTicked;
  }
  SetStateDown(item, next);

  QTreeWidgetItem* top = item;
  // Works upwards from the nearest parent, because each summary depends on the level below being
  // final.
  for (QTreeWidgetItem* parent = item->parent(); parent != nullptr; parent = parent->parent()) {
    bool clear = false, ticked = false, partial = false;
    for (int i = 0; i < parent->childCount(); ++i) {
      switch (ItemState(parent->child(i))) {
        case kCheckClear:
          clear = true;
          break;
        case kCheckTicked:
          ticked = true;
          break;
        case kCheckPartial:
          partial = true;
          break;
        case kCheckNone:
          break;
      }
    }
    // One ticked and one clear child give partial, and so does a single partial child. Children
    // without a check do not count: one of those beside a ticked child gives ticked.
    const CheckState summary = (partial || (clear && ticked)) ? kCheckPartial
                               : !clear                       ? kCheckTicked
                                                              : kCheckClear;
    SetItemState(parent, summary);
    top = parent;
  }

  if (!single_check_) return;
  // By now `top` is the root of the changed branch. A partial root counts as the ticked one too.
  if (ItemState(top) == kCheckClear) {
    if (ticked_root() == top) ForgetTickedRoot();
    return;
  }
  QTreeWidgetItem* previous = ticked_root();
  if (previous == top) return;
  // Recorded before the old root is cleared: the nested SetCheck then finds that the old root is
  // no longer the remembered one and leaves the new entry alone.
  ticked_root_ = QPersistentModelIndex(indexFromItem(top));
  if (previous != nullptr) SetCheck(previous, CheckMode::kClear);
}

QTreeWidgetItem* CTriStateTreeCtrl::ticked_root() const {
  // The persistent index turns invalid when its row is removed, so a deleted root gives null and
  // not a dangling pointer.
  if (!ticked_root_.isValid()) return nullptr;
  return itemFromIndex(ticked_root_);
}

// Starts a walk over the ticked items of one level, to be continued with NextTicked until null.
// Neither goes down into children, and partial items are passed over.
QTreeWidgetItem* CTriStateTreeCtrl::FirstTicked(QTreeWidgetItem* item) {
  if (item == nullptr) return nullptr;
  if (ItemState(item) == kCheckTicked) return item;
  return NextTicked(item);
}

QTreeWidgetItem* CTriStateTreeCtrl::NextTicked(QTreeWidgetItem* item) {
  if (item == nullptr) return nullptr;
  QTreeWidgetItem* parent = item->parent();
  QTreeWidget* tree = item->treeWidget();
  const int count = parent ? parent->childCount() : (tree ? tree->topLevelItemCount() : 0);
  const int at =
      parent ? parent->indexOfChild(item) : (tree ? tree->indexOfTopLevelItem(item) : -1);
  // An item that belongs to no parent and no tree has no siblings to search.
  if (at < 0) return nullptr;
  for (int i = at + 1; i < count; ++i) {
    QTreeWidgetItem* sibling = parent ? parent->child(i) : tree->topLevelItem(i);
    if (ItemState(sibling) == kCheckTicked) return sibling;
  }
  return nullptr;
}

// Asks the style where it draws the icon, with the same options as the view, and returns the
// leftmost 15 pixels, where UpdateIcon paints the check.
QRect CTriStateTreeCtrl::StateImageRect(QTreeWidgetItem* item) const {
  if (item == nullptr || state_.count() == 0) return {};
  const QModelIndex index = indexFromItem(item);
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = visualRect(index);
  option.index = index;
  option.features |= QStyleOptionViewItem::HasDecoration | QStyleOptionViewItem::HasDisplay;
  option.icon = item->icon(0);
  option.text = item->text(0);
  option.decorationSize = iconSize();
  const QRect decoration =
      style()->subElementRect(QStyle::SE_ItemViewItemDecoration, &option, this);
  return QRect(decoration.left(), decoration.top(), kStateWidth, decoration.height());
}

void CTriStateTreeCtrl::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && state_.count() > 0) {
    const QPoint at = event->position().toPoint();
    QTreeWidgetItem* item = itemAt(at);
    if (item != nullptr && ItemState(item) != kCheckNone && StateImageRect(item).contains(at)) {
      SetCheck(item, CheckMode::kToggle);
      // The base class does not see this click, so ticking an item does not select it.
      event->accept();
      return;
    }
  }
  QTreeWidget::mousePressEvent(event);
}

void CTriStateTreeCtrl::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space && state_.count() > 0) {
    // With no current item this does nothing, as SetCheck ignores null.
    SetCheck(currentItem(), CheckMode::kToggle);
    event->accept();
    return;
  }
  QTreeWidget::keyPressEvent(event);
}

}  // namespace tessera::wizard
