// CVirtualPage1: the "Virtual Library Configuration" page (template 7045).
// It lists the virtual libraries (7012) and the libraries available for
// splitting (7014), starts the new virtual library dialog (New, 7008),
// deletes virtual libraries (Delete, 7009) and, at Next (shown as Finish),
// closes the configuration API's context, which saves. Every change is made
// in that context; leaving any other way discards it. GUI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include "config_store/device_info.h"
#include "wizard/config_wiz_page.h"
#include "wizard/image_list.h"
#include "wizard/tree_item_text.h"
#include "wizard/tri_state_tree.h"

namespace tessera::wizard {

inline constexpr int kControlNew = 7008;
inline constexpr int kControlDelete = 7009;
inline constexpr int kControlVirtualTree = 7012;
inline constexpr int kControlAvailableTree = 7014;
inline constexpr int kControlVirtualDetail = 7020;
inline constexpr int kControlAvailableDetail = 7021;
inline constexpr int kControlPicture = 1016;

class CVirtualPage1 : public CDvConfigWizPage {
  Q_OBJECT

 public:
  explicit CVirtualPage1(QWidget* parent = nullptr);

  int nextId() const override;
  bool validatePage() override;  // OnWizardNext
  // OnQueryCancel, asked by the host before it cancels: true to cancel.
  Q_INVOKABLE bool queryCancel();

 protected:
  void OnInitDialog() override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void OnSetActive();
  void OnKillActive();
  void OnCurrentIdChanged(int id);
  void RefreshVirtualTree();
  void RefreshAvailableTree();
  // Makes the sheet at least as large as the page now needs.
  void FitSheet();
  void OnAvailableSelection();
  void OnVirtualSelection();
  void OnNew();
  void OnDelete();
  void BuildControls();

  QPushButton* delete_button_ = nullptr;
  QPushButton* new_button_ = nullptr;
  CTriStateTreeCtrl* virtual_tree_ = nullptr;  // an ordinary tree: no state images
  CTriStateTreeCtrl* available_tree_ = nullptr;
  QLabel* virtual_detail_ = nullptr;
  QLabel* available_detail_ = nullptr;
  ImageList normal_images_;
  ImageList state_images_;
  bool changed_ = false;  // a virtual library was created or deleted in this context
  bool active_ = false;
  bool connected_ = false;
};

// Fills `tree` with the records of the configuration API's context that
// have `virtual_state` and a library Type, each with its drives below it.
void FillLibraryTree(CTriStateTreeCtrl* tree, std::uint16_t virtual_state);

// Gives a library tree its columns: the description, then the note that
// tells the device apart (wizard/tree_item_text.h), neither ever cut short.
void SetUpLibraryTree(CTriStateTreeCtrl* tree);

// Widens the tree's minimum to show its items whole: at least `least`
// pixels (the template's width), at most twice that; beyond, it scrolls.
void FitLibraryTree(CTriStateTreeCtrl* tree, int least);

}  // namespace tessera::wizard
