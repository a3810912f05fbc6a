/*
 * Lets the user create a virtual library from an ordinary one by ticking drives and choosing a
 * number of slots. The constructor builds the controls first and then loads the library's record
 * into them, since the loading step writes to widgets that must exist. Every query uses the device
 * number of the library passed in. Nothing is changed until accept, which checks the entries,
 * gathers them into one record and passes it to CreateVirtualLibrary; the dialog closes as
 * accepted only when that returns 0.
 */
#include "wizard/new_virtual_lib_dialog.h"

#include <QFrame>
#include <QGroupBox>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "wizard/message_box.h"
#include "wizard/partcfg_binding.h"
#include "wizard/string_table.h"
#include "wizard/virtual_page.h"

namespace tessera::wizard {
namespace {

constexpr QSize kTemplateSize(357, 183);
constexpr int kCleanModeShared = 1;
constexpr int kCleanModeExclusive = 2;

// Keeps signs, spaces and letters out of a field. The pattern also matches empty text, so accept
// still has to test for a number. The edit is the validator's parent and deletes it.
QLineEdit* DigitsOnly(QLineEdit* edit) {
  edit->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  return edit;
}

}  // namespace

CNewVirtualLibDlg::CNewVirtualLibDlg(TreeItemData library, QWidget* parent)
    : QDialog(parent), library_(library), units_(TemplateFont()) {
  setObjectName(QString::number(kDialogNewVirtualLibrary));
  setWindowTitle(QStringLiteral("New Virtual Library Properties"));
  setFont(TemplateFont());
  setModal(true);
  BuildControls();
  OnInitDialog();
}

void CNewVirtualLibDlg::BuildControls() {
  const DialogUnits& u = units_;
  setFixedSize(u.ToPixels(kTemplateSize.width(), kTemplateSize.height()));

  auto* intro = Place(new QLabel(QStringLiteral("&From the list of drives shown below, please "
                                                "select the drives you want to assign for the "
                                                "virtual library."),
                                 this),
                      u, "intro", {6, 3, 347, 17});
  intro->setWordWrap(true);
  intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  drive_tree_ = Place(new CTriStateTreeCtrl(this), u, "7014", {6, 24, 150, 105});
  drive_tree_->setFrameShape(QFrame::StyledPanel);
  // The buddy is what the label's & shortcut moves the focus to; it is set here because the tree
  // is made after the label.
  intro->setBuddy(drive_tree_);

  const QRect detail_group(6, 132, 150, 23);
  auto* group =
      Place(new QGroupBox(QStringLiteral("Detail"), this), u, "detail-group", detail_group);
  // Template positions count from the dialog, while a child's geometry counts from its parent, so
  // the group's corner is taken off: (14, 140) less (6, 132) places the label at (8, 8).
  detail_ = Place(new QLabel(group), u, "7021", {14, 140, 136, 12}, detail_group.topLeft());

  // Ends where the number of slots left begins.
  Place(new QLabel(QStringLiteral("Available slots for this library:"), this), u,
        "slots-left-label", {163, 24, 134, 11});
  slots_left_ = Place(new QLabel(this), u, "7018", {297, 20, 45, 8});
  auto* slots_label =
      Place(new QLabel(QStringLiteral("&Select the number of slots for this library:"), this), u,
            "slots-label", {163, 37, 176, 9});
  slots_edit_ = Place(DigitsOnly(new QLineEdit(this)), u, "7006", {290, 48, 37, 12});
  slots_spin_ = Place(new SpinButtons(this), u, "7010", {327, 47, 11, 13});
  slots_spin_->SetBuddy(slots_edit_);
  slots_label->setBuddy(slots_edit_);

  // The clean-mode group is made hidden and disabled and never shown: a
  // virtual library always shares the cleaning cartridge.
  const QRect clean_group(161, 60, 187, 95);
  auto* clean =
      Place(new QGroupBox(QStringLiteral("&Clean mode"), this), u, "clean-mode-group", clean_group);
  auto* explanation =
      Place(new QLabel(QStringLiteral("Shared: every virtual library uses the library's cleaning "
                                      "cartridge in its last slot. Exclusive: this virtual library "
                                      "keeps a cleaning cartridge of its own in the slot below."),
                       clean),
            u, "clean-mode-text", {167, 69, 179, 47}, clean_group.topLeft());
  explanation->setWordWrap(true);
  // Both radio buttons have the group box as parent, which is what makes Qt treat them as
  // alternatives.
  shared_ = Place(new QRadioButton(QStringLiteral("S&hared"), clean), u, "7015", {168, 119, 89, 10},
                  clean_group.topLeft());
  exclusive_ = Place(new QRadioButton(QStringLiteral("&Exclusive"), clean), u, "7016",
                     {168, 131, 89, 10}, clean_group.topLeft());
  auto* cleaning_label = Place(new QLabel(QStringLiteral("&Cleaning slot number:"), clean), u,
                               "cleaning-slot-label", {169, 142, 112, 10}, clean_group.topLeft());
  cleaning_edit_ =
      Place(DigitsOnly(new QLineEdit(clean)), u, "7007", {290, 138, 37, 13}, clean_group.topLeft());
  cleaning_spin_ =
      Place(new SpinButtons(clean), u, "7017", {327, 138, 11, 13}, clean_group.topLeft());
  cleaning_spin_->SetBuddy(cleaning_edit_);
  cleaning_label->setBuddy(cleaning_edit_);
  // Disabling and hiding the group covers its children too: they stay disabled whatever
  // ApplyCleanMode sets on them.
  clean->setEnabled(false);
  clean->setVisible(false);

  auto* line = Place(new QFrame(this), u, "line", {6, 159, 349, 1});
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);

  auto* ok = Place(new QPushButton(QStringLiteral("&OK"), this), u, "1", {235, 164, 50, 14});
  auto* cancel =
      Place(new QPushButton(QStringLiteral("&Cancel"), this), u, "2", {293, 164, 50, 14});
  ok->setDefault(true);
  // Otherwise Cancel would become the default button while it has the focus, and Enter would press
  // it.
  cancel->setAutoDefault(false);
  connect(ok, &QPushButton::clicked, this, &CNewVirtualLibDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &CNewVirtualLibDlg::reject);
  connect(shared_, &QRadioButton::clicked, this, &CNewVirtualLibDlg::ApplyCleanMode);
  connect(exclusive_, &QRadioButton::clicked, this, &CNewVirtualLibDlg::ApplyCleanMode);
  // Connected before OnInitDialog fills the tree, so that selecting the root there already shows
  // its details.
  connect(drive_tree_, &QTreeWidget::currentItemChanged, this,
          &CNewVirtualLibDlg::OnDriveSelection);
}

void CNewVirtualLibDlg::OnInitDialog() {
  TesseraDeviceInfo record{};
  partcfg::GetDeviceInfo(library_.DeviceNumber, &record);
  const int left = record.NumberOfSlots;
  slots_left_->setText(QString::number(left));
  // With slots left the range is 1 to that number; with none it is 0 to 0, so that the bounds
  // never cross.
  const int low = left == 0 ? 0 : 1;
  // 49 slots left give a step of 1, 50 give a step of 5.
  const int step = left < 50 ? 1 : 5;
  for (SpinButtons* spin : {slots_spin_, cleaning_spin_}) {
    spin->SetRange(low, left);
    spin->SetAcceleration(1000, step);
  }
  // The proposal is to take every slot that is left.
  slots_spin_->SetPos(left);
  cleaning_spin_->SetPos(low);

  // setChecked does not emit clicked, the signal that ApplyCleanMode is connected to, so it is
  // called directly afterwards.
  shared_->setChecked(true);
  ApplyCleanMode();

  state_images_ = StateImages();
  normal_images_ = NormalImages();
  drive_tree_->SetImageLists(normal_images_, state_images_);
  FillDriveTree();
}

// Brings the cleaning slot controls in line with the chosen mode. The record is read again each
// time, so a slot number typed earlier is replaced on every click of either button.
void CNewVirtualLibDlg::ApplyCleanMode() {
  const bool exclusive = exclusive_->isChecked();
  cleaning_edit_->setEnabled(exclusive);
  cleaning_spin_->setEnabled(exclusive);
  TesseraDeviceInfo record{};
  partcfg::GetDeviceInfo(library_.DeviceNumber, &record);
  // A library without a cleaning slot gets its first displayed slot number as the proposal.
  cleaning_edit_->setText(QString::number(record.CleaningTapeSlot == kNoCleaningSlot
                                              ? record.DisplayStartingSlot
                                              : record.CleaningTapeSlot));
}

void CNewVirtualLibDlg::FillDriveTree() {
  drive_tree_->clear();
  // Goes together with clear(), which deletes the items, the ticked root among them.
  drive_tree_->ForgetTickedRoot();
  TesseraDeviceInfo record{};
  // Returning here or on the next line leaves the tree empty, and accept then stops before
  // creating anything.
  if (partcfg::GetDeviceInfo(library_.DeviceNumber, &record) != 0) return;
  if (record.VirtualState != kVirtualStateOrdinary) return;
  if (IsLibraryType(record.Type)) FillLibraryTree(drive_tree_, kVirtualStateOrdinary);
  // The page's fill lists every ordinary library; the dialog keeps its own.
  for (int i = drive_tree_->topLevelItemCount() - 1; i >= 0; --i) {
    // The loop runs from the end because taking an item out shifts the ones after it; going
    // forward would skip the next one.
    if (GetTreeItemData(drive_tree_->topLevelItem(i)).DeviceNumber != library_.DeviceNumber) {
      // takeTopLevelItem hands the item over to the caller, so it must be deleted here; its drives
      // go with it.
      delete drive_tree_->takeTopLevelItem(i);
    }
  }
  if (QTreeWidgetItem* root = drive_tree_->topLevelItem(0)) {
    // The root and its drives all start unticked, so the new library gets only the drives the user
    // picks.
    drive_tree_->SetItemState(root, kCheckClear);
    for (int i = 0; i < root->childCount(); ++i) {
      drive_tree_->SetItemState(root->child(i), kCheckClear);
    }
    // Reaches OnDriveSelection through currentItemChanged, so the detail line describes the
    // library from the start.
    drive_tree_->setCurrentItem(root);
  }
}

void CNewVirtualLibDlg::OnDriveSelection() {
  QTreeWidgetItem* item = drive_tree_->currentItem();
  // The current item can be null, for example after the tree has been cleared.
  if (item == nullptr) return;
  TesseraDeviceInfo device{};
  // If the query fails, the text of the previous selection stays.
  if (partcfg::GetDeviceInfo(GetTreeItemData(item).DeviceNumber, &device) == 0) {
    detail_->setText(DeviceDetail(device));
  }
}

// Runs on OK. Each early return leaves the dialog open with its entries kept, so the user can
// correct them and try again; only the last line closes it.
void CNewVirtualLibDlg::accept() {
  bool is_number = false;
  // The conversion also fails for empty text and for digits beyond the range of int, such as
  // 99999999999.
  const int count = slots_edit_->text().toInt(&is_number);
  if (!is_number) {
    // What the exchange of an integer field says about an entry that is none.
    ShowMessage(this, QStringLiteral("Please enter an integer."), QMessageBox::Ok,
                QMessageBox::Warning);
    slots_edit_->setFocus();
    return;
  }
  // The bounds are those set when the dialog opened. If the library has changed since, the result
  // of CreateVirtualLibrary decides.
  if (count < slots_spin_->low() || count > slots_spin_->high()) {
    ShowMessage(this,
                LoadString(kStrSlotRange)
                    .arg(QString::number(slots_spin_->low()), QString::number(slots_spin_->high())),
                QMessageBox::Ok, QMessageBox::Warning);
    return;
  }

  TesseraDeviceInfo record{};
  // The cast loses nothing, since the check above holds the count to the slots reported for the
  // library.
  record.NumberOfSlots = static_cast<std::uint16_t>(count);
  if (shared_->isChecked()) {
    record.CleanMode = kCleanModeShared;
  } else {
    record.CleanMode = kCleanModeExclusive;
    record.CleanModeSlot = static_cast<std::uint16_t>(cleaning_edit_->text().toInt());
  }
  // Serves as the write index in the loop below and ends as the number of drives stored.
  record.NumberOfDrives = 0;

  QTreeWidgetItem* root = drive_tree_->topLevelItem(0);
  // Covers the empty tree that FillDriveTree leaves when it gives up, and guards child(0) below.
  if (root == nullptr || root->childCount() == 0) return;
  // Visits the ticked drives from the first child on. The test against kMaxDrives comes before
  // each write, so the index stays below that limit. With nothing ticked the loop does not run and
  // the record goes out with 0 drives.
  for (QTreeWidgetItem* drive = CTriStateTreeCtrl::FirstTicked(root->child(0));
       drive != nullptr && record.NumberOfDrives < kMaxDrives;
       drive = CTriStateTreeCtrl::NextTicked(drive)) {
    record.Drives[record.NumberOfDrives++] =
        static_cast<std::uint16_t>(GetTreeItemData(drive).DeviceNumber);
  }

  const std::uint32_t result = partcfg::CreateVirtualLibrary(library_.DeviceNumber, &record);
  // Any result but 0 is shown as text, and the dialog stays open.
  if (result != 0) {
    ShowErrorMessage(this, result, QMessageBox::Ok, QMessageBox::NoIcon);
    return;
  }
  QDialog::accept();
}

}  // namespace tessera::wizard
