/*
 * Shows two trees filled from the configuration API's context and lets the user split or delete
 * libraries in it. Arriving on the page, seen through the sheet's page-change signal, relabels
 * Next and fills both trees; leaving it puts the label back. Each item keeps only a type and a
 * device number, so the handlers read the full record again when they need it. The selected item
 * and the tree that has focus decide whether New and Delete are enabled. After an accepted dialog
 * or a delete both trees are rebuilt, which invalidates earlier item pointers. Next closes the
 * context once the configuration is complete.
 */
#include "wizard/virtual_page.h"

#include <QEvent>
#include <QFrame>
#include <QGroupBox>
#include <QWizard>

#include "wizard/message_box.h"
#include "wizard/new_virtual_lib_dialog.h"
#include "wizard/partcfg_binding.h"
#include "wizard/string_table.h"
#include "wizard/tree_item_data.h"
#include "wizard/wizard_link.h"

namespace tessera::wizard {
namespace {

// Template 7045 in dialog units.
constexpr QSize kTemplateSize(369, 205);

// Zeroes the record before the call, so no values of an earlier device remain in it. Callers must
// use the record only when this returns true.
bool GetDevice(std::uint32_t number, TesseraDeviceInfo* device) {
  *device = TesseraDeviceInfo{};
  return partcfg::GetDeviceInfo(number, device) == 0;
}

// strnlen stops at the end of the field, so a description that fills it without a terminating zero
// is not read past its end.
QString DescriptionOf(const TesseraDeviceInfo& device) {
  return QString::fromLatin1(
      device.Description, static_cast<int>(strnlen(device.Description, sizeof device.Description)));
}

// The new item belongs to its parent, or to the tree when there is no parent, and is deleted with
// it. The stored type and number are what the selection, New and Delete handlers work from.
QTreeWidgetItem* AddItem(CTriStateTreeCtrl* tree, QTreeWidgetItem* parent,
                         const TesseraDeviceInfo& device, int image) {
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
  item->setText(0, DescriptionOf(device));
  tree->SetItemImage(item, image);
  SetTreeItemData(item, {device.Type, device.DeviceNumber});
  return item;
}

}  // namespace

QString DeviceDetail(const TesseraDeviceInfo& device) {
  // The table's text serves as a printf format, so it must hold exactly four integer conversions
  // in the order board, bus, SCSI ID, LUN. A result looks like "Board:0, Bus:0, SCSI ID:3, LUN:0".
  const QByteArray format = LoadString(kStrDeviceDetail).toLatin1();
  return QString::asprintf(format.constData(), device.Board, device.Bus, device.ScsiId, device.Lun);
}

// Adds to whatever the tree holds, so callers clear it first. Drives appear only below their
// library, never as top-level items.
void FillLibraryTree(CTriStateTreeCtrl* tree, std::uint16_t virtual_state) {
  std::uint32_t count = 0;
  partcfg::GetNoOfDevices(&count);
  for (std::uint32_t n = 0; n < count; ++n) {
    TesseraDeviceInfo library;
    // A record that cannot be read is passed over and the rest are still listed.
    if (!GetDevice(n, &library)) continue;
    if (library.VirtualState != virtual_state || !IsLibraryType(library.Type)) continue;
    QTreeWidgetItem* root =
        AddItem(tree, nullptr, library,
                library.Type == kTypeTapeLibrary ? kImageLibrary : kImageOpticalLibrary);
    // The bound keeps the index into Drives below kMaxDrives whatever count the record carries.
    const int drives = std::min<int>(library.NumberOfDrives, kMaxDrives);
    for (int d = 0; d < drives; ++d) {
      TesseraDeviceInfo drive;
      // Drives holds device numbers, which are looked up in the same context. An unreadable drive
      // is left out, so a root may have fewer children than NumberOfDrives.
      if (!GetDevice(library.Drives[d], &drive)) continue;
      AddItem(tree, root, drive, kImageDrive);
    }
    root->setExpanded(true);
  }
}

CVirtualPage1::CVirtualPage1(QWidget* parent)
    : CDvConfigWizPage(kPageVirtualLibraries, 0, kStrPageTitle, kStrPageSubtitle, parent) {
  // The page shows its own title: no header of the sheet's.
  BuildControls();
}

// Rectangles are in dialog units. The number given with a control equals its kControl constant in
// the header, such as "7012" for kControlVirtualTree, and the two must stay in step.
void CVirtualPage1::BuildControls() {
  const DialogUnits& u = units();
  setFixedSize(u.ToPixels(kTemplateSize.width(), kTemplateSize.height()));

  Place(new QLabel(QStringLiteral("Title"), this), u, "1028", {14, 7, 244, 8});
  Place(new QLabel(QStringLiteral("Subtitle"), this), u, "1027", {28, 16, 275, 8});
  // The picture keeps its 36 units of width but ends at the page's edge.
  auto* picture = Place(new QLabel(this), u, "1016", {333, 0, 36, 30});
  picture->setPixmap(LoadBitmap(kBitmapPagePicture));
  picture->setAlignment(Qt::AlignRight | Qt::AlignTop);

  auto* intro = Place(
      new QLabel(
          QStringLiteral("To create a new virtual library, choose one available library then click "
                         "New. To delete a virtual library, choose the virtual library then click "
                         "Delete. To accept the current configuration, click Finish."),
          this),
      u, "intro", {11, 38, 348, 24});
  intro->setWordWrap(true);
  intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* virtual_label = Place(new QLabel(QStringLiteral("&Virtual Libraries:"), this), u,
                              "virtual-label", {11, 65, 125, 8});
  auto* available_label = Place(new QLabel(QStringLiteral("A&vailable Libraries:"), this), u,
                                "available-label", {218, 65, 127, 8});

  virtual_tree_ = Place(new CTriStateTreeCtrl(this), u, "7012", {11, 75, 143, 102});
  available_tree_ = Place(new CTriStateTreeCtrl(this), u, "7014", {218, 75, 143, 102});
  for (QTreeWidget* tree :
       {static_cast<QTreeWidget*>(virtual_tree_), static_cast<QTreeWidget*>(available_tree_)}) {
    tree->setRootIsDecorated(true);
    tree->setFocusPolicy(Qt::StrongFocus);
    tree->setFrameShape(QFrame::StyledPanel);
    // Lets eventFilter see when either tree gains focus.
    tree->installEventFilter(this);
  }
  virtual_label->setBuddy(virtual_tree_);
  available_label->setBuddy(available_tree_);

  new_button_ =
      Place(new QPushButton(QStringLiteral("&New..."), this), u, "7008", {161, 74, 49, 14});
  delete_button_ =
      Place(new QPushButton(QStringLiteral("&Delete"), this), u, "7009", {161, 93, 49, 14});
  new_button_->setEnabled(false);
  delete_button_->setEnabled(false);
  // Push buttons in a dialog are auto-default unless told otherwise, and Enter would then press
  // New or Delete while one has focus.
  new_button_->setAutoDefault(false);
  delete_button_->setAutoDefault(false);

  const QRect left_group(11, 178, 143, 21);
  const QRect right_group(218, 178, 143, 21);
  auto* left =
      Place(new QGroupBox(QStringLiteral("Detail"), this), u, "virtual-detail-group", left_group);
  auto* right = Place(new QGroupBox(QStringLiteral("Detail"), this), u, "available-detail-group",
                      right_group);
  // The label is a child of the group box but its rectangle is in page units, so the group's
  // corner is passed as the origin: 22 - 11 = 11 across and 187 - 178 = 9 down.
  virtual_detail_ = Place(new QLabel(left), u, "7020", {22, 187, 126, 10}, left_group.topLeft());
  available_detail_ =
      Place(new QLabel(right), u, "7021", {229, 187, 126, 10}, right_group.topLeft());

  setTabOrder(virtual_tree_, new_button_);
  setTabOrder(new_button_, delete_button_);
  setTabOrder(delete_button_, available_tree_);

  connect(new_button_, &QPushButton::clicked, this, &CVirtualPage1::OnNew);
  connect(delete_button_, &QPushButton::clicked, this, &CVirtualPage1::OnDelete);
  connect(available_tree_, &QTreeWidget::currentItemChanged, this,
          &CVirtualPage1::OnAvailableSelection);
  connect(virtual_tree_, &QTreeWidget::currentItemChanged, this,
          &CVirtualPage1::OnVirtualSelection);
}

void CVirtualPage1::OnInitDialog() {
  normal_images_ = NormalImages();
  state_images_ = StateImages();
  available_tree_->SetSingleCheckMode(true);
  // An empty state list leaves this tree without check images; only the available tree gets them.
  virtual_tree_->SetImageLists(normal_images_, ImageList());
  available_tree_->SetImageLists(normal_images_, state_images_);
}

void CVirtualPage1::showEvent(QShowEvent* event) {
  // The first showing connects the page to its sheet's page changes; the
  // sheet shows the page only after it made it current.
  if (!connected_ && wizard() != nullptr) {
    // Set once and never reset, so later showings do not connect a second time.
    connected_ = true;
    connect(wizard(), &QWizard::currentIdChanged, this, &CVirtualPage1::OnCurrentIdChanged);
    // The page change that led to this showing may predate the connection, so it is handled here.
    // If its signal still arrives, active_ is already true and nothing runs twice.
    if (wizard()->currentPage() == this) OnCurrentIdChanged(wizard()->currentId());
  }
  CDvConfigWizPage::showEvent(event);
}

// active_ reduces the sheet's signals to arrivals and departures. A change between two other pages
// matches neither branch, and a repeated signal for this page is ignored.
void CVirtualPage1::OnCurrentIdChanged(int id) {
  const bool mine = wizard() != nullptr && wizard()->page(id) == this;
  if (mine && !active_) {
    active_ = true;
    OnSetActive();
  } else if (!mine && active_) {
    active_ = false;
    OnKillActive();
  }
}

void CVirtualPage1::OnSetActive() {
  // Must come before the refreshes, which fill the trees with image indexes.
  EnsureInitialized();
  CWizardLink& link = CWizardLink::Instance();
  if (HostSheet* host = link.sheet()) host->SetWizardButtons(true, true);
  link.SetButtonText(kNextButtonId, kStrFinishButton);
  RefreshVirtualTree();
  RefreshAvailableTree();
}

void CVirtualPage1::OnKillActive() {
  // The button belongs to the sheet and serves the other pages too, so the label set in
  // OnSetActive must not outlive this page's turn.
  CWizardLink::Instance().SetButtonText(kNextButtonId, kStrNextButton);
}

void CVirtualPage1::RefreshVirtualTree() {
  virtual_tree_->clear();
  virtual_detail_->clear();
  FillLibraryTree(virtual_tree_, kVirtualStateVirtual);
  // The item that Delete would act on is gone, so it stays off until a library is chosen again.
  delete_button_->setEnabled(false);
}

void CVirtualPage1::RefreshAvailableTree() {
  available_tree_->clear();
  available_detail_->clear();
  available_tree_->ForgetTickedRoot();
  FillLibraryTree(available_tree_, kVirtualStateOrdinary);
  const bool any = available_tree_->topLevelItemCount() > 0;
  // Making the first item current runs OnAvailableSelection, which fills the detail line. That
  // item is a library, so the handler and the next line agree about New.
  if (any) available_tree_->setCurrentItem(available_tree_->topLevelItem(0));
  new_button_->setEnabled(any);
}

void CVirtualPage1::OnAvailableSelection() {
  QTreeWidgetItem* item = available_tree_->currentItem();
  if (item == nullptr) return;
  const TreeItemData data = GetTreeItemData(item);
  new_button_->setEnabled(IsLibraryType(data.Type));
  TesseraDeviceInfo device;
  if (GetDevice(data.DeviceNumber, &device)) available_detail_->setText(DeviceDetail(device));
}

void CVirtualPage1::OnVirtualSelection() {
  QTreeWidgetItem* item = virtual_tree_->currentItem();
  if (item == nullptr) return;
  const TreeItemData data = GetTreeItemData(item);
  const bool library = IsLibraryType(data.Type);
  // Depends on the item's type alone, so it is set even if the record then cannot be read.
  delete_button_->setEnabled(library);
  TesseraDeviceInfo device;
  if (!GetDevice(data.DeviceNumber, &device)) return;
  if (library) {
    // The end slot is inclusive: start 10 with 10 slots gives 10 + 10 - 1 = 19.
    virtual_detail_->setText(QString::asprintf("Start slot : %d, End slot : %d",
                                               device.StartingSlotNo,
                                               device.StartingSlotNo + device.NumberOfSlots - 1));
  } else {
    virtual_detail_->setText(DeviceDetail(device));
  }
}

bool CVirtualPage1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    // Each tree drives only its own button.
    if (watched == available_tree_) {
      delete_button_->setEnabled(false);
      // Returning to a tree whose current item has not changed sends no currentItemChanged, so the
      // button is worked out again here. Focus moving to a button is not watched, which keeps New
      // enabled while it is being clicked.
      if (QTreeWidgetItem* item = available_tree_->currentItem()) {
        new_button_->setEnabled(IsLibraryType(GetTreeItemData(item).Type));
      }
    } else if (watched == virtual_tree_) {
      new_button_->setEnabled(false);
      if (QTreeWidgetItem* item = virtual_tree_->currentItem()) {
        delete_button_->setEnabled(IsLibraryType(GetTreeItemData(item).Type));
      }
    }
  }
  return CDvConfigWizPage::eventFilter(watched, event);
}

void CVirtualPage1::OnNew() {
  QTreeWidgetItem* item = available_tree_->currentItem();
  if (item == nullptr) return;
  const TreeItemData data = GetTreeItemData(item);
  TesseraDeviceInfo library;
  if (!IsLibraryType(data.Type) || !GetDevice(data.DeviceNumber, &library)) return;
  // One drive cannot be shared out; a library without drives neither.
  if (library.MaxDrives == 1 || library.NumberOfDrives == 0) {
    // The count of drives is tested only for zero, so a library with one drive left after a split
    // still passes as long as MaxDrives is not 1.
    ShowMessage(this, LoadString(kStrTwoDrives), QMessageBox::Ok, QMessageBox::Warning);
    return;
  }
  // During a split NumberOfSlots counts the slots left, MapSlots all of them.
  if (library.CleaningTapeSlot != kNoCleaningSlot &&
      library.MapSlots != library.CleaningTapeSlot + 1 &&
      library.NumberOfSlots != library.CleaningTapeSlot + 1) {
    // Slots count from 0, so the last of 20 is 19 and 19 + 1 matches MapSlots; cleaning slot 18
    // gives 19 and is refused. With 10 of the 20 left, MapSlots still matches, and one matching
    // count is enough.
    ShowMessage(this, LoadString(kStrCleaningSlotNotLast), QMessageBox::Ok, QMessageBox::Warning);
    return;
  }
  CNewVirtualLibDlg dialog(data);
  HostSheet* host = CWizardLink::Instance().sheet();
  if (host == nullptr) return;
  // Only an accepted dialog is followed by a refill; after a cancel the trees and the selection
  // stay as they were.
  if (host->RunModal(dialog) == QDialog::Accepted) {
    RefreshVirtualTree();
    RefreshAvailableTree();
  }
}

void CVirtualPage1::OnDelete() {
  const QMessageBox::StandardButton answer =
      ShowMessage(this, LoadString(kStrConfirmDelete), QMessageBox::Yes | QMessageBox::No,
                  QMessageBox::Question);
  if (answer == QMessageBox::No) return;
  QTreeWidgetItem* item = virtual_tree_->currentItem();
  if (item == nullptr) {
    virtual_detail_->clear();
    return;
  }
  const std::uint32_t result = partcfg::DeleteVirtualLibrary(GetTreeItemData(item).DeviceNumber);
  // A failed delete is reported and the trees are still refilled, so they show what the context
  // really holds.
  if (result != 0) ShowErrorMessage(this, result, QMessageBox::Ok, QMessageBox::NoIcon);
  RefreshVirtualTree();
  RefreshAvailableTree();
}

// Returning a page id and not -1 keeps this from being the wizard's final page, so the sheet
// offers Next, which OnSetActive labels as Finish.
int CVirtualPage1::nextId() const { return kPageAfterFinish; }

bool CVirtualPage1::validatePage() {
  // Here 0 means that a partly split library was found, while from the other calls 0 means
  // success. Returning before Close keeps the context open, so the user can complete the split.
  if (partcfg::CheckForIncompleteConfiguration() == 0) {
    ShowMessage(this, LoadString(kStrPartlySplit), QMessageBox::Ok, QMessageBox::Warning);
    return false;
  }
  // Having no virtual library is worth a warning but does not stop the user; the context is closed
  // all the same.
  if (virtual_tree_->topLevelItemCount() == 0) {
    ShowMessage(this, LoadString(kStrNoVirtualLibrary), QMessageBox::Ok, QMessageBox::Warning);
  }
  const std::uint32_t saved = partcfg::Close();
  if (saved != 0) {
    // Nothing was saved: say so and stay, rather than move on as if it had been.
    ShowErrorMessage(this, saved, QMessageBox::Ok, QMessageBox::NoIcon);
    RefreshVirtualTree();
    RefreshAvailableTree();
    return false;
  }
  return true;
}

bool CVirtualPage1::queryCancel() { return CWizardLink::Instance().QueryCancel(); }

}  // namespace tessera::wizard
