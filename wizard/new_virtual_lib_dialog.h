// CNewVirtualLibDlg: "New Virtual Library Properties" (template 7002), the
// modal dialog in which the administrator ticks the drives and sets the
// number of slots of one new virtual library of a physical library, and
// optionally its volume-tag rule (which cartridges an operator puts in a
// mail slot are its own). OK refuses a rule that is none before anything is
// created, then asks the configuration API to create the library and to set
// its rule, and ends the dialog only when the library was created; a
// refusal is shown and the dialog stays. It offers only what is left of a
// library being split. GUI thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "wizard/dialog_units.h"
#include "wizard/image_list.h"
#include "wizard/spin_buttons.h"
#include "wizard/tree_item_data.h"
#include "wizard/tri_state_tree.h"

namespace tessera::wizard {

inline constexpr int kDialogNewVirtualLibrary = 7002;
inline constexpr int kControlSlotsEdit = 7006;
inline constexpr int kControlCleaningSlotEdit = 7007;
inline constexpr int kControlSlotsSpin = 7010;
inline constexpr int kControlShared = 7015;
inline constexpr int kControlExclusive = 7016;
inline constexpr int kControlCleaningSlotSpin = 7017;
inline constexpr int kControlSlotsLeft = 7018;
inline constexpr int kControlVolumeTagsEdit = 7019;
inline constexpr int kControlDriveTree = 7014;
inline constexpr int kControlDriveDetail = 7021;

class CNewVirtualLibDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CNewVirtualLibDlg(TreeItemData library, QWidget* parent = nullptr);

 public slots:
  void accept() override;  // OK

 private:
  void BuildControls();
  void OnInitDialog();
  void ApplyCleanMode();
  void FillDriveTree();
  void OnDriveSelection();

  TreeItemData library_;
  DialogUnits units_;
  ImageList state_images_;
  ImageList normal_images_;
  QRadioButton* shared_ = nullptr;
  QRadioButton* exclusive_ = nullptr;
  SpinButtons* slots_spin_ = nullptr;
  SpinButtons* cleaning_spin_ = nullptr;
  QLineEdit* slots_edit_ = nullptr;
  QLineEdit* cleaning_edit_ = nullptr;
  QLineEdit* tags_edit_ = nullptr;
  QLabel* slots_left_ = nullptr;
  QLabel* detail_ = nullptr;
  CTriStateTreeCtrl* drive_tree_ = nullptr;
};

}  // namespace tessera::wizard
