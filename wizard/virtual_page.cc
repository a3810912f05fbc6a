/*
 * Runs the page on which libraries are split into virtual ones, against the configuration API's
 * open context. When the sheet makes the page current, both trees are rebuilt from device records;
 * their items carry a type and a device number, and the handlers read the record again by that
 * number. New and Delete change the context and rebuild both trees, so an item pointer does not
 * outlive them. Selection and focus decide which of the two buttons is enabled. validatePage
 * checks for a half-finished split, closes the context to save it and tells the sheet whether
 * anything changed.
 */
#include "wizard/virtual_page.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWizard>
#include <cstring>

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
constexpr int kTreeColumns = 2;
constexpr int kTreeWidth = 143;
constexpr int kNoteColumn = 1;

// Resets the record first, so nothing of a device read earlier is left in it; the API reports
// success as 0, which becomes true here.
bool GetDevice(std::uint32_t number, TesseraDeviceInfo* device) {
  *device = TesseraDeviceInfo{};
  return partcfg::GetDeviceInfo(number, device) == 0;
}

// A virtual library's volume-tag rule; empty for none and for any other device.
QString VolumeTagsOf(const TesseraDeviceInfo& device) {
  if (!IsLibraryType(device.Type) || device.VirtualState != kVirtualStateVirtual) return {};
  PartcfgVolumeTagRule rule{};
  if (partcfg::GetVolumeTagRule(device.DeviceNumber, &rule) != 0) return {};
  return QString::fromLatin1(rule.Text, static_cast<int>(strnlen(rule.Text, sizeof rule.Text)));
}

QTreeWidgetItem* AddItem(CTriStateTreeCtrl* tree, QTreeWidgetItem* parent,
                         const TesseraDeviceInfo& device, int image) {
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
  item->setText(0, DescriptionOf(device));
  item->setText(kNoteColumn, ItemNote(device));
  const QString tip = ItemToolTip(device, VolumeTagsOf(device));
  for (int column = 0; column < kTreeColumns; ++column) item->setToolTip(column, tip);
  tree->SetItemImage(item, image);
  SetTreeItemData(item, {device.Type, device.DeviceNumber});
  return item;
}

}  // namespace

void SetUpLibraryTree(CTriStateTreeCtrl* tree) {
  tree->setRootIsDecorated(true);
  tree->setColumnCount(kTreeColumns);
  // Whole texts, side by side; a tree narrower than they are scrolls.
  tree->setTextElideMode(Qt::ElideNone);
  tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tree->header()->setStretchLastSection(false);
  tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
}

void FitLibraryTree(CTriStateTreeCtrl* tree, int least) {
  int needed = 2 * tree->frameWidth() + tree->verticalScrollBar()->sizeHint().width();
  for (int column = 0; column < tree->columnCount(); ++column) {
    // QTreeView makes its override of sizeHintForColumn protected, while QAbstractItemView
    // declares it public, so the call goes through the base class and still reaches the tree's own
    // version.
    needed += static_cast<const QAbstractItemView*>(tree)->sizeHintForColumn(column);
  }
  // With a least width of 200, a need of 150 gives 200, 320 stays 320 and 500 gives 400.
  tree->setMinimumWidth(std::clamp(needed, least, 2 * least));
}

// Walks the device numbers from 0 up to the count and skips records that cannot be read. The tree
// is not cleared here, so a caller that refills one has to clear it first.
void FillLibraryTree(CTriStateTreeCtrl* tree, std::uint16_t virtual_state) {
  std::uint32_t count = 0;
  partcfg::GetNoOfDevices(&count);
  for (std::uint32_t n = 0; n < count; ++n) {
    TesseraDeviceInfo library;
    if (!GetDevice(n, &library)) continue;
    if (library.VirtualState != virtual_state || !IsLibraryType(library.Type)) continue;
    QTreeWidgetItem* root =
        AddItem(tree, nullptr, library,
                library.Type == kTypeTapeLibrary ? kImageLibrary : kImageOpticalLibrary);
    // The cap keeps d below kMaxDrives even when the record's drive count is larger.
    const int drives = std::min<int>(library.NumberOfDrives, kMaxDrives);
    for (int d = 0; d < drives; ++d) {
      TesseraDeviceInfo drive;
      // An unreadable drive is left out while its library stays, so a branch can show fewer drives
      // than the record counts.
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

void CVirtualPage1::BuildControls() {
  const DialogUnits& u = units();
  // The template is the smallest the page gets (the struts below); the
  // layouts give whatever the sheet has beyond it to the trees, and grow
  // with the fonts and with the trees' contents.
  const QSize least = u.ToPixels(kTemplateSize.width(), kTemplateSize.height());

  auto* title = Named(new QLabel(QStringLiteral("Title"), this), "1028");
  auto* subtitle = Named(new QLabel(QStringLiteral("Subtitle"), this), "1027");
  auto* picture = Named(new QLabel(this), "1016");
  picture->setPixmap(LoadBitmap(kBitmapPagePicture));
  picture->setAlignment(Qt::AlignRight | Qt::AlignTop);
  picture->setMinimumSize(u.ToPixels(36, 30));

  auto* intro = Named(
      new QLabel(
          QStringLiteral("To create a new virtual library, choose one available library then click "
                         "New. To delete a virtual library, choose the virtual library then click "
                         "Delete. To accept the current configuration, click Finish."),
          this),
      "intro");
  intro->setWordWrap(true);
  intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* virtual_label = Named(new QLabel(QStringLiteral("&Virtual Libraries:"), this), "virtual-label");
  auto* available_label =
      Named(new QLabel(QStringLiteral("A&vailable Libraries:"), this), "available-label");

  virtual_tree_ = Sized(new CTriStateTreeCtrl(this), u, "7012", kTreeWidth, 102);
  available_tree_ = Sized(new CTriStateTreeCtrl(this), u, "7014", kTreeWidth, 102);
  for (CTriStateTreeCtrl* tree : {virtual_tree_, available_tree_}) {
    SetUpLibraryTree(tree);
    tree->setFocusPolicy(Qt::StrongFocus);
    tree->setFrameShape(QFrame::StyledPanel);
    // The page watches the trees' focus through eventFilter, since moving between them need not
    // change either one's current item.
    tree->installEventFilter(this);
  }
  virtual_label->setBuddy(virtual_tree_);
  available_label->setBuddy(available_tree_);

  new_button_ = Sized(new QPushButton(QStringLiteral("&New..."), this), u, "7008", 49, 14);
  delete_button_ = Sized(new QPushButton(QStringLiteral("&Delete"), this), u, "7009", 49, 14);
  new_button_->setEnabled(false);
  delete_button_->setEnabled(false);
  // Without this, Enter in the dialog could press one of these buttons, because a push button
  // inside a dialog is auto-default unless told otherwise.
  new_button_->setAutoDefault(false);
  delete_button_->setAutoDefault(false);

  auto* left = Sized(new QGroupBox(QStringLiteral("Detail"), this), u, "virtual-detail-group", 143, 21);
  auto* right =
      Sized(new QGroupBox(QStringLiteral("Detail"), this), u, "available-detail-group", 143, 21);
  virtual_detail_ = Named(new QLabel(left), "7020");
  available_detail_ = Named(new QLabel(right), "7021");
  for (auto [group, detail] : {std::pair{left, virtual_detail_}, {right, available_detail_}}) {
    auto* inside = new QVBoxLayout(group);
    inside->setContentsMargins(u.X(11), u.Y(1), u.X(6), u.Y(1));
    inside->addWidget(detail);
    detail->setMinimumWidth(u.X(126));
  }

  // The header: title and subtitle as the template places them, the
  // picture in the top right corner.
  auto* titles = new QVBoxLayout;
  titles->setContentsMargins(u.X(14), u.Y(7), 0, 0);
  titles->setSpacing(u.Y(1));
  titles->addWidget(title);
  auto* subtitle_row = new QHBoxLayout;
  subtitle_row->addSpacing(u.X(14));
  subtitle_row->addWidget(subtitle, 1);
  titles->addLayout(subtitle_row);
  auto* header = new QHBoxLayout;
  header->setSpacing(0);
  header->addLayout(titles, 1);
  header->addWidget(picture, 0, Qt::AlignTop | Qt::AlignRight);

  auto* buttons = new QVBoxLayout;
  buttons->setSpacing(u.Y(5));
  buttons->addWidget(new_button_);
  buttons->addWidget(delete_button_);
  buttons->addStretch(1);

  auto* body = new QGridLayout;
  body->setContentsMargins(u.X(11), u.Y(8), u.X(8), u.Y(6));
  body->setHorizontalSpacing(u.X(7));
  body->setVerticalSpacing(u.Y(2));
  body->addWidget(intro, 0, 0, 1, 3);
  body->addWidget(virtual_label, 1, 0);
  body->addWidget(available_label, 1, 2);
  body->addWidget(virtual_tree_, 2, 0);
  body->addLayout(buttons, 2, 1);
  body->addWidget(available_tree_, 2, 2);
  body->addWidget(left, 3, 0);
  body->addWidget(right, 3, 2);
  // The two tree columns share spare width equally; the button column between them has no stretch.
  body->setColumnStretch(0, 1);
  body->setColumnStretch(2, 1);
  body->setRowStretch(2, 1);

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // A strut sets a least size across its layout's direction: this one, in a horizontal layout,
  // holds the height, and the one in the vertical layout below holds the width.
  outer->addStrut(least.height());
  auto* page = new QVBoxLayout;
  outer->addLayout(page);
  page->addStrut(least.width());
  page->setSpacing(0);
  page->addLayout(header);
  page->addLayout(body, 1);

  // The available tree was created before the buttons, so by creation order Tab would go from tree
  // to tree first; these calls put New and Delete between them.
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
  virtual_tree_->SetImageLists(normal_images_, ImageList());
  available_tree_->SetImageLists(normal_images_, state_images_);
}

void CVirtualPage1::showEvent(QShowEvent* event) {
  // The first showing connects the page to its sheet's page changes; the
  // sheet shows the page only after it made it current.
  if (!connected_ && wizard() != nullptr) {
    connected_ = true;
    connect(wizard(), &QWizard::currentIdChanged, this, &CVirtualPage1::OnCurrentIdChanged);
    // The signal for this first change may have gone out before the connection was made, so the
    // activation is run by hand. Should the signal still arrive, active_ makes the second call do
    // nothing.
    if (wizard()->currentPage() == this) OnCurrentIdChanged(wizard()->currentId());
  }
  CDvConfigWizPage::showEvent(event);
}

// Turns page ids into one activation and one deactivation: active_ remembers the last state, so a
// repeated id does nothing, and moving between other pages does not run OnKillActive.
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
  EnsureInitialized();
  CWizardLink& link = CWizardLink::Instance();
  if (HostSheet* host = link.sheet()) host->SetWizardButtons(true, true);
  // The Next button belongs to the whole sheet, so the Finish text set here has to be taken back
  // in OnKillActive, or other pages would show it too.
  link.SetButtonText(kNextButtonId, kStrFinishButton);
  // Every activation follows a VirtualLibWizard call, which opened a new
  // context: nothing has been changed in it yet.
  changed_ = false;
  RefreshVirtualTree();
  RefreshAvailableTree();
}

void CVirtualPage1::OnKillActive() {
  CWizardLink::Instance().SetButtonText(kNextButtonId, kStrNextButton);
}

void CVirtualPage1::RefreshVirtualTree() {
  virtual_tree_->clear();
  virtual_detail_->clear();
  FillLibraryTree(virtual_tree_, kVirtualStateVirtual);
  FitLibraryTree(virtual_tree_, units().X(kTreeWidth));
  delete_button_->setEnabled(false);
}

// Has to run after RefreshVirtualTree when both trees change: FitSheet is called here, and it must
// see the new minimum width of each tree.
void CVirtualPage1::RefreshAvailableTree() {
  available_tree_->clear();
  available_detail_->clear();
  available_tree_->ForgetTickedRoot();
  FillLibraryTree(available_tree_, kVirtualStateOrdinary);
  FitLibraryTree(available_tree_, units().X(kTreeWidth));
  FitSheet();
  const bool any = available_tree_->topLevelItemCount() > 0;
  // Selecting the first item runs OnAvailableSelection, which fills the detail text. New can then
  // be enabled without a look at the item's type, since FillLibraryTree puts only libraries at the
  // top level.
  if (any) available_tree_->setCurrentItem(available_tree_->topLevelItem(0));
  new_button_->setEnabled(any);
}

void CVirtualPage1::FitSheet() {
  // The sheet takes its least size from the page when the page's header
  // changes; the header stays empty (the page shows its own title).
  if (wizard() != nullptr && wizard()->currentPage() == this) setTitle(QString());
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
  delete_button_->setEnabled(library);
  TesseraDeviceInfo device;
  if (!GetDevice(data.DeviceNumber, &device)) return;
  if (library) {
    // These numbers are 0-based and include a shared cleaning slot, unlike the tool tip's.
    // StartingSlotNo 0 with NumberOfSlots 11 gives 0 to 10 here, where the tool tip says "slots
    // 1-10" and names the cleaning slot separately.
    virtual_detail_->setText(QString::asprintf("Start slot : %d, End slot : %d",
                                               device.StartingSlotNo,
                                               device.StartingSlotNo + device.NumberOfSlots - 1));
  } else {
    virtual_detail_->setText(DeviceDetail(device));
  }
}

// Returning to a tree whose current item is unchanged sends no currentItemChanged, so its button
// is worked out again from that item here. Focus moving to a button matches neither tree and
// leaves both buttons as they are, so New or Delete can still be clicked.
bool CVirtualPage1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    // Each tree drives only its own button.
    if (watched == available_tree_) {
      delete_button_->setEnabled(false);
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
    ShowMessage(this, LoadString(kStrTwoDrives), QMessageBox::Ok, QMessageBox::Warning);
    return;
  }
  // During a split NumberOfSlots counts the slots left, MapSlots all of them.
  if (library.CleaningTapeSlot != kNoCleaningSlot &&
      library.MapSlots != library.CleaningTapeSlot + 1 &&
      library.NumberOfSlots != library.CleaningTapeSlot + 1) {
    ShowMessage(this, LoadString(kStrCleaningSlotNotLast), QMessageBox::Ok, QMessageBox::Warning);
    return;
  }
  CNewVirtualLibDlg dialog(data);
  HostSheet* host = CWizardLink::Instance().sheet();
  if (host == nullptr) return;
  if (host->RunModal(dialog) == QDialog::Accepted) {
    changed_ = true;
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
  if (result != 0) {
    ShowErrorMessage(this, result, QMessageBox::Ok, QMessageBox::NoIcon);
  } else {
    changed_ = true;
  }
  // Runs after a failure too, so the trees show what the context holds now. Deleting one virtual
  // library can remove its whole split and give the drives back to the available library, so both
  // trees have to be read again.
  RefreshVirtualTree();
  RefreshAvailableTree();
}

int CVirtualPage1::nextId() const { return kPageAfterFinish; }

bool CVirtualPage1::validatePage() {
  // Here 0 means that a split is unfinished, the reverse of the other calls, where 0 is success.
  // The test comes before Close, since that is the call that saves.
  if (partcfg::CheckForIncompleteConfiguration() == 0) {
    ShowMessage(this, LoadString(kStrPartlySplit), QMessageBox::Ok, QMessageBox::Warning);
    return false;
  }
  // This is a notice and does not return: with no virtual library the page still closes the
  // context and can move on.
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
  // The host's next page says whether anything was written.
  if (QWidget* sheet = CWizardLink::Instance().SheetWindow()) {
    // Set before returning true, since the sheet moves to the next page right after that.
    sheet->setProperty(kConfigurationSavedProperty, changed_);
  }
  return true;
}

bool CVirtualPage1::queryCancel() { return CWizardLink::Instance().QueryCancel(); }

}  // namespace tessera::wizard
