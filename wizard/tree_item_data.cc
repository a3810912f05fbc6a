/*
 * Stores a device's type and number in column 0 of a tree item and reads them back.
 */
#include "wizard/tree_item_data.h"

namespace tessera::wizard {
namespace {
constexpr int kTypeRole = Qt::UserRole + 1;
constexpr int kDeviceRole = Qt::UserRole + 2;
}  // namespace

void SetTreeItemData(QTreeWidgetItem* item, TreeItemData data) {
  item->setData(0, kTypeRole, data.Type);
  item->setData(0, kDeviceRole, data.DeviceNumber);
}

TreeItemData GetTreeItemData(const QTreeWidgetItem* item) {
  // A null item reads as zeros, the defaults of TreeItemData.
  if (item == nullptr) return {};
  return {item->data(0, kTypeRole).toUInt(), item->data(0, kDeviceRole).toUInt()};
}

}  // namespace tessera::wizard
