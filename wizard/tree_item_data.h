// TreeItemData: what every item of the wizard's trees carries, the device's
// Type and DeviceNumber (a library item the library's, a drive item the
// drive's).
#pragma once

#include <QTreeWidgetItem>
#include <cstdint>

#include "config_store/device_info.h"

namespace tessera::wizard {

struct TreeItemData {
  std::uint32_t Type = 0;
  std::uint32_t DeviceNumber = 0;
};

void SetTreeItemData(QTreeWidgetItem* item, TreeItemData data);
TreeItemData GetTreeItemData(const QTreeWidgetItem* item);

inline bool IsLibraryType(std::uint32_t type) {
  return type == kTypeTapeLibrary || type == kTypeFlaggedTapeLibrary;
}

}  // namespace tessera::wizard
