/*
 * Lays the dialog out in template units, fills it from the record of the library being split, and
 * turns the entries into one create request. The constructor runs BuildControls and then
 * OnInitDialog, which relies on the widgets and signal connections already being there. A change
 * of the current tree item reaches the detail label through OnDriveSelection. accept reads the
 * slot count, volume tags and ticked drives back from the controls, checks the count and the tags,
 * and then calls CreateVirtualLibrary, followed by SetVolumeTagRule when tags were entered. A
 * return from accept before QDialog::accept leaves the dialog open with its entries.
 */
#include "wizard/new_virtual_lib_dialog.h"

#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <string>

#include "config_store/volume_tag_rule.h"
#include "wizard/message_box.h"
#include "wizard/partcfg_binding.h"
#include "wizard/string_table.h"
#include "wizard/virtual_page.h"

namespace tessera::wizard {
namespace {

// In dialog template units, not pixels; DialogUnits converts them before a widget gets them.
constexpr QSize kTemplateSize(357, 183);
// Used for the tree's first size and again in FillDriveTree as the width given to FitLibraryTree,
// so the two agree.
constexpr int kTreeWidth = 150;
constexpr int kCleanModeShared = 1;
constexpr int kCleanModeExclusive = 2;

// The pattern also matches an empty field, so accept still has to check that there is a number.
// The validator is a child of the edit and is deleted with it; the edit is handed back so that the
// call can be nested in Sized.
QLineEdit* DigitsOnly(QLineEdit* edit) {
  edit->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  return edit;
}

}  // namespace

// Only the device number in library_ is used later: the library's record is read again wherever it
// is needed and not kept in the dialog.
CNewVirtualLibDlg::CNewVirtualLibDlg(TreeItemData library, QWidget* parent)
    : QDialog(parent), library_(library), units_(TemplateFont()) {
  setObjectName(QString::number(kDialogNewVirtualLibrary));
  setWindowTitle(QStringLiteral("New Virtual Library Properties"));
  setFont(TemplateFont());
  setModal(true);
  BuildControls();
  OnInitDialog();
}

// The numeric object names are the header's kControl ids written as text, for example "7006" for
// kControlSlotsEdit. The test host finds controls by that name, so an id has to change in both
// places.
void CNewVirtualLibDlg::BuildControls() {
  const DialogUnits& u = units_;
  // The template is the smallest the dialog gets (the struts below); the
  // drive tree takes what a larger window, font or list needs.
  const QSize least = u.ToPixels(kTemplateSize.width(), kTemplateSize.height());
  setSizeGripEnabled(true);

  auto* intro = Named(new QLabel(QStringLiteral("&From the list of drives shown below, please "
                                                "select the drives you want to assign for the "
                                                "virtual library."),
                                 this),
                      "intro");
  intro->setWordWrap(true);
  intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  drive_tree_ = Sized(new CTriStateTreeCtrl(this), u, "7014", kTreeWidth, 105);
  drive_tree_->setFrameShape(QFrame::StyledPanel);
  SetUpLibraryTree(drive_tree_);
  intro->setBuddy(drive_tree_);

  auto* group = Sized(new QGroupBox(QStringLiteral("Detail"), this), u, "detail-group", 150, 23);
  detail_ = Named(new QLabel(group), "7021");
  // With the side margins of 8 and 6 units set below, 136 units of text fill the group's 150.
  detail_->setMinimumWidth(u.X(136));
  auto* group_layout = new QVBoxLayout(group);
  group_layout->setContentsMargins(u.X(8), u.Y(1), u.X(6), u.Y(2));
  group_layout->addWidget(detail_);

  auto* slots_left_label = Named(
      new QLabel(QStringLiteral("Available slots for this library:"), this), "slots-left-label");
  slots_left_ = Named(new QLabel(this), "7018");
  slots_left_->setMinimumWidth(u.X(45));
  auto* slots_label = Named(
      new QLabel(QStringLiteral("&Select the number of slots for this library:"), this),
      "slots-label");
  slots_edit_ = Sized(DigitsOnly(new QLineEdit(this)), u, "7006", 37, 12);
  slots_edit_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  slots_spin_ = Sized(new SpinButtons(this), u, "7010", 11, 13);
  slots_spin_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  // Has to happen before OnInitDialog calls SetPos, which writes the number into the buddy.
  slots_spin_->SetBuddy(slots_edit_);
  slots_label->setBuddy(slots_edit_);

  const QString tags_tip = QStringLiteral(
      "A volume-tag prefix (LB) or a range (LB0001-LB0099) of the cartridges an operator puts in "
      "a mail slot that belong to this library; empty: none");
  auto* tags_label =
      Named(new QLabel(QStringLiteral("&Volume tags:"), this), "volume-tags-label");
  // Wide enough for a range of two six-character tags in the dialog's font.
  tags_edit_ = Sized(new QLineEdit(this), u, "7019", 80, 12);
  tags_edit_->setMaxLength(static_cast<int>(kMaxVolumeTagRule));
  tags_edit_->setToolTip(tags_tip);
  tags_label->setToolTip(tags_tip);
  tags_label->setBuddy(tags_edit_);

  // The clean-mode group is made hidden and disabled and never shown: a
  // virtual library always shares the cleaning cartridge.
  auto* clean =
      Sized(new QGroupBox(QStringLiteral("&Clean mode"), this), u, "clean-mode-group", 187, 95);
  auto* explanation =
      Named(new QLabel(QStringLiteral("Shared: every virtual library uses the library's cleaning "
                                      "cartridge in its last slot. Exclusive: this virtual library "
                                      "keeps a cleaning cartridge of its own in the slot below."),
                       clean),
            "clean-mode-text");
  explanation->setWordWrap(true);
  // Radio buttons with the same parent exclude each other in Qt, so checking one clears the other
  // without a button group.
  shared_ = Named(new QRadioButton(QStringLiteral("S&hared"), clean), "7015");
  exclusive_ = Named(new QRadioButton(QStringLiteral("&Exclusive"), clean), "7016");
  auto* cleaning_label =
      Named(new QLabel(QStringLiteral("&Cleaning slot number:"), clean), "cleaning-slot-label");
  cleaning_edit_ = Sized(DigitsOnly(new QLineEdit(clean)), u, "7007", 37, 13);
  cleaning_spin_ = Sized(new SpinButtons(clean), u, "7017", 11, 13);
  cleaning_spin_->SetBuddy(cleaning_edit_);
  cleaning_label->setBuddy(cleaning_edit_);
  auto* clean_layout = new QGridLayout(clean);
  clean_layout->addWidget(explanation, 0, 0, 1, 3);
  clean_layout->addWidget(shared_, 1, 0, 1, 3);
  clean_layout->addWidget(exclusive_, 2, 0, 1, 3);
  clean_layout->addWidget(cleaning_label, 3, 0);
  clean_layout->addWidget(cleaning_edit_, 3, 1);
  clean_layout->addWidget(cleaning_spin_, 3, 2);
  // A disabled parent keeps its children disabled, whatever ApplyCleanMode sets on the cleaning
  // slot controls. Hiding the group also makes the grid give its row no space.
  clean->setEnabled(false);
  clean->setVisible(false);

  auto* line = Named(new QFrame(this), "line");
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);

  auto* ok = Sized(new QPushButton(QStringLiteral("&OK"), this), u, "1", 50, 14);
  auto* cancel = Sized(new QPushButton(QStringLiteral("&Cancel"), this), u, "2", 50, 14);
  // Enter presses OK. Without the next line Cancel would become the default button whenever it has
  // the focus.
  ok->setDefault(true);
  cancel->setAutoDefault(false);

  // The number of slots left beside its label, on the label's line.
  auto* slot_rows = new QGridLayout;
  slot_rows->setContentsMargins(0, 0, 0, 0);
  slot_rows->setHorizontalSpacing(u.X(4));
  slot_rows->setVerticalSpacing(u.Y(2));
  slot_rows->addWidget(slots_left_label, 0, 0);
  slot_rows->addWidget(slots_left_, 0, 1, 1, 2);
  slot_rows->addWidget(slots_label, 1, 0, 1, 3);
  auto* slots_entry = new QHBoxLayout;
  // No gap, so the arrows sit directly against the field they change.
  slots_entry->setSpacing(0);
  slots_entry->addStretch(1);
  slots_entry->addWidget(slots_edit_);
  slots_entry->addWidget(slots_spin_);
  slots_entry->addSpacing(u.X(10));
  slot_rows->addLayout(slots_entry, 2, 0, 1, 3);
  // The volume tags below the slot count, their right edge on the spin's.
  slot_rows->addItem(new QSpacerItem(0, u.Y(4), QSizePolicy::Minimum, QSizePolicy::Fixed), 3, 0);
  auto* tags_entry = new QHBoxLayout;
  tags_entry->setSpacing(u.X(4));
  tags_entry->addWidget(tags_label);
  tags_entry->addWidget(tags_edit_, 1);
  tags_entry->addSpacing(u.X(10));
  slot_rows->addLayout(tags_entry, 4, 0, 1, 3);
  slot_rows->addWidget(clean, 5, 0, 1, 3);
  // Spare height goes to the empty row 6 and spare width to column 2, which keeps the rows
  // together at the top and the number next to its label.
  slot_rows->setRowStretch(6, 1);
  slot_rows->setColumnStretch(2, 1);
  // The template's width of this side: from the tree to the dialog's edge.
  slot_rows->addItem(new QSpacerItem(u.X(185), 0, QSizePolicy::Fixed), 7, 0, 1, 3);

  auto* drives = new QVBoxLayout;
  drives->setSpacing(u.Y(3));
  drives->addWidget(drive_tree_, 1);
  drives->addWidget(group);

  auto* middle = new QHBoxLayout;
  middle->setSpacing(u.X(7));
  middle->addLayout(drives, 1);
  middle->addLayout(slot_rows, 0);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(u.X(8));
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  buttons->addSpacing(u.X(6));

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // A strut sets the least size across a box's direction: here, in a horizontal box, the height.
  outer->addStrut(least.height());
  auto* dialog = new QVBoxLayout;
  outer->addLayout(dialog);
  // In this vertical box the strut is a width. The 6 and 2 units of side margin come on top of it,
  // so 357 - 8 = 349 units are asked for here.
  dialog->addStrut(least.width() - u.X(8));
  dialog->setContentsMargins(u.X(6), u.Y(3), u.X(2), u.Y(5));
  dialog->setSpacing(u.Y(4));
  dialog->addWidget(intro);
  dialog->addLayout(middle, 1);
  dialog->addWidget(line);
  dialog->addLayout(buttons);

  connect(ok, &QPushButton::clicked, this, &CNewVirtualLibDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &CNewVirtualLibDlg::reject);
  connect(shared_, &QRadioButton::clicked, this, &CNewVirtualLibDlg::ApplyCleanMode);
  connect(exclusive_, &QRadioButton::clicked, this, &CNewVirtualLibDlg::ApplyCleanMode);
  // Connected before the tree is filled, so that selecting the root in FillDriveTree already shows
  // its detail text.
  connect(drive_tree_, &QTreeWidget::currentItemChanged, this,
          &CNewVirtualLibDlg::OnDriveSelection);
}

void CNewVirtualLibDlg::OnInitDialog() {
  TesseraDeviceInfo record{};
  partcfg::GetDeviceInfo(library_.DeviceNumber, &record);
  // When the API is unavailable the record stays zeroed, which gives 0 slots and the range 0 to 0.
  // With 60 slots left the range is 1 to 60 and a held arrow moves by 5; with 49 it moves by 1.
  const int left = record.NumberOfSlots;
  slots_left_->setText(QString::number(left));
  const int low = left == 0 ? 0 : 1;
  const int step = left < 50 ? 1 : 5;
  for (SpinButtons* spin : {slots_spin_, cleaning_spin_}) {
    spin->SetRange(low, left);
    spin->SetAcceleration(1000, step);
  }
  // Proposes all the slots that are left; the user lowers the number to keep some for another
  // library.
  slots_spin_->SetPos(left);
  // Writes into the cleaning slot field too, so it has to come before ApplyCleanMode, which puts
  // the library's own slot number there.
  cleaning_spin_->SetPos(low);

  // setChecked does not emit clicked, so the connected slot has to be called by hand.
  shared_->setChecked(true);
  ApplyCleanMode();

  state_images_ = StateImages();
  normal_images_ = NormalImages();
  drive_tree_->SetImageLists(normal_images_, state_images_);
  FillDriveTree();
}

// Runs once at the start and again at each click on a mode button. The field's text is replaced
// every time, so a number typed before is lost: it shows the library's cleaning slot, or its first
// displayed slot when it has none.
void CNewVirtualLibDlg::ApplyCleanMode() {
  const bool exclusive = exclusive_->isChecked();
  cleaning_edit_->setEnabled(exclusive);
  cleaning_spin_->setEnabled(exclusive);
  TesseraDeviceInfo record{};
  partcfg::GetDeviceInfo(library_.DeviceNumber, &record);
  cleaning_edit_->setText(QString::number(record.CleaningTapeSlot == kNoCleaningSlot
                                              ? record.DisplayStartingSlot
                                              : record.CleaningTapeSlot));
}

// Each early return leaves the tree empty. accept then finds no root and creates nothing.
void CNewVirtualLibDlg::FillDriveTree() {
  drive_tree_->clear();
  drive_tree_->ForgetTickedRoot();
  TesseraDeviceInfo record{};
  if (partcfg::GetDeviceInfo(library_.DeviceNumber, &record) != 0) return;
  if (record.VirtualState != kVirtualStateOrdinary) return;
  if (IsLibraryType(record.Type)) FillLibraryTree(drive_tree_, kVirtualStateOrdinary);
  // The page's fill lists every ordinary library; the dialog keeps its own.
  for (int i = drive_tree_->topLevelItemCount() - 1; i >= 0; --i) {
    // Going from the last index down, a removal does not shift the items still to be looked at.
    // With the own library at index 1 of three, items 2 and 0 go and it ends up at index 0, where
    // accept looks for it.
    if (GetTreeItemData(drive_tree_->topLevelItem(i)).DeviceNumber != library_.DeviceNumber) {
      // takeTopLevelItem gives up ownership, so the item has to be deleted here.
      delete drive_tree_->takeTopLevelItem(i);
    }
  }
  if (QTreeWidgetItem* root = drive_tree_->topLevelItem(0)) {
    // Nothing is ticked at the start; the user chooses each drive.
    drive_tree_->SetItemState(root, kCheckClear);
    for (int i = 0; i < root->childCount(); ++i) {
      drive_tree_->SetItemState(root->child(i), kCheckClear);
    }
    drive_tree_->setCurrentItem(root);
  }
  FitLibraryTree(drive_tree_, units_.X(kTreeWidth));
}

// Clearing the tree can leave no current item, hence the null check. When the lookup fails, the
// label keeps its previous text.
void CNewVirtualLibDlg::OnDriveSelection() {
  QTreeWidgetItem* item = drive_tree_->currentItem();
  if (item == nullptr) return;
  TesseraDeviceInfo device{};
  if (partcfg::GetDeviceInfo(GetTreeItemData(item).DeviceNumber, &device) == 0) {
    detail_->setText(DeviceDetail(device));
  }
}

// The checks run from the cheapest to the call that changes the configuration, so a refused entry
// leaves nothing behind.
void CNewVirtualLibDlg::accept() {
  bool is_number = false;
  // Fails for an empty field and also for digits too large for an int.
  const int count = slots_edit_->text().toInt(&is_number);
  if (!is_number) {
    // What the exchange of an integer field says about an entry that is none.
    ShowMessage(this, QStringLiteral("Please enter an integer."), QMessageBox::Ok,
                QMessageBox::Warning);
    slots_edit_->setFocus();
    return;
  }
  // The field can be typed into freely, so the spin's limits are checked again here. With 60 slots
  // left, 0 and 61 are refused and the message names 1 and 60.
  if (count < slots_spin_->low() || count > slots_spin_->high()) {
    ShowMessage(this,
                LoadString(kStrSlotRange)
                    .arg(QString::number(slots_spin_->low()), QString::number(slots_spin_->high())),
                QMessageBox::Ok, QMessageBox::Warning);
    return;
  }
  // The configuration API takes no rule that is none (87); it is refused
  // here, in words and before the library exists, by the same check.
  const std::string tags = tags_edit_->text().trimmed().toStdString();
  if (std::string problem; !tags.empty() && !ValidVolumeTagRule(tags, &problem)) {
    // Both texts go into one arg call, which fills the places in a single pass; with two chained
    // calls a typed "%2" would itself be replaced.
    ShowMessage(this,
                QStringLiteral("\"%1\" is not a volume-tag rule: %2.\nEnter a prefix (LB) or a range "
                               "of tags of one length (LB0001-LB0099), or leave it empty.")
                    .arg(QString::fromStdString(tags), QString::fromStdString(problem)),
                QMessageBox::Ok, QMessageBox::Warning);
    tags_edit_->setFocus();
    tags_edit_->selectAll();
    return;
  }

  TesseraDeviceInfo record{};
  // The count is within the spin's range, whose top was read from this same field, so the narrower
  // type loses nothing.
  record.NumberOfSlots = static_cast<std::uint16_t>(count);
  if (shared_->isChecked()) {
    record.CleanMode = kCleanModeShared;
  } else {
    record.CleanMode = kCleanModeExclusive;
    record.CleanModeSlot = static_cast<std::uint16_t>(cleaning_edit_->text().toInt());
  }
  record.NumberOfDrives = 0;

  QTreeWidgetItem* root = drive_tree_->topLevelItem(0);
  // Has to come before root->child(0) is used as the start of the walk below.
  if (root == nullptr || root->childCount() == 0) return;
  for (QTreeWidgetItem* drive = CTriStateTreeCtrl::FirstTicked(root->child(0));
       drive != nullptr && record.NumberOfDrives < kMaxDrives;
       drive = CTriStateTreeCtrl::NextTicked(drive)) {
    // Ticked drives are packed from index 0: with devices 4 and 6 ticked, Drives starts with 4, 6
    // and NumberOfDrives ends at 2. The loop stops at kMaxDrives.
    record.Drives[record.NumberOfDrives++] =
        static_cast<std::uint16_t>(GetTreeItemData(drive).DeviceNumber);
  }

  // The call gets the library being split, and the record by non-const pointer. DeviceNumber is
  // not set here but is read from the record afterwards to name the new library.
  const std::uint32_t result = partcfg::CreateVirtualLibrary(library_.DeviceNumber, &record);
  if (result != 0) {
    ShowErrorMessage(this, result, QMessageBox::Ok, QMessageBox::NoIcon);
    return;
  }
  if (!tags.empty()) {
    PartcfgVolumeTagRule rule{};
    // std::string::copy adds no terminator; the zeroed rule and the byte held back provide it.
    tags.copy(rule.Text, sizeof rule.Text - 1);
    // The rule was checked above, so this hardly fails; the library exists
    // by now, so the dialog ends either way and the page shows it as made.
    if (const std::uint32_t set = partcfg::SetVolumeTagRule(record.DeviceNumber, &rule);
        set != 0) {
      ShowErrorMessage(this, set, QMessageBox::Ok, QMessageBox::NoIcon);
    }
  }
  QDialog::accept();
}

}  // namespace tessera::wizard
