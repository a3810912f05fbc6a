// The page and the dialog rendered offscreen at the least size their
// templates allow and in a larger window, at the font resolution the test
// runs with (ctest runs it at 96, 144 and 192 dpi, unscaled, so the fonts
// grow in pixels): every control lies inside its parent, no two visible
// controls overlap, every text fits its control whole by its font's metrics
// (the page title included), and the trees show every item's texts without
// cutting them short.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "config_api/test_machine.h"
#include "testing/machine_root.h"
#include "wizard/new_virtual_lib_dialog.h"
#include "wizard/test_host.h"
#include "wizard/virtual_page.h"
#include "wizard/wizard_entry.h"
#include "wizard/wizard_link.h"

namespace tessera::wizard {
namespace {

using testing::Click;
using testing::ClickStateImage;
using testing::Control;
using testing::TypeInto;

// The visible controls that the template places directly on `parent`.
std::vector<QWidget*> Controls(QWidget* parent, QWidget* top) {
  std::vector<QWidget*> controls;
  // Direct children only, because a geometry is relative to the parent and can be compared only
  // between siblings.
  for (QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // Place gives each control a name, so unnamed children are not the template's. isVisibleTo
    // asks whether the child would show if top were shown, so it works for windows not on screen
    // and leaves out the hidden clean-mode group.
    if (!child->objectName().isEmpty() && child->isVisibleTo(top)) controls.push_back(child);
  }
  return controls;
}

// Checks the controls of one parent against its area and against each other, then does the same
// inside group boxes. The count is a pointer so that nested calls add to one total.
void ExpectLaidOut(QWidget* parent, QWidget* top, int* count) {
  const std::vector<QWidget*> controls = Controls(parent, top);
  for (std::size_t i = 0; i < controls.size(); ++i) {
    QWidget* a = controls[i];
    ++*count;
    SCOPED_TRACE(a->objectName().toStdString());
    EXPECT_FALSE(a->geometry().isEmpty());
    EXPECT_TRUE(parent->rect().contains(a->geometry()))
        << "outside " << parent->objectName().toStdString();
    for (std::size_t j = i + 1; j < controls.size(); ++j) {
      EXPECT_FALSE(a->geometry().intersects(controls[j]->geometry()))
          << "overlaps " << controls[j]->objectName().toStdString();
    }
    if (qobject_cast<QGroupBox*>(a) != nullptr) ExpectLaidOut(a, top, count);
  }
}

// A text as drawn: "&&" is an ampersand, a single "&" marks the mnemonic.
QString Drawn(QString text) {
  text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  text.remove(QLatin1Char('&'));
  return text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
}

std::string Trace(QWidget* control, const QString& text, QSize needed, QSize room) {
  return control->objectName().toStdString() + " \"" + text.toStdString() + "\" needs " +
         std::to_string(needed.width()) + "x" + std::to_string(needed.height()) + ", has " +
         std::to_string(room.width()) + "x" + std::to_string(room.height());
}

void ExpectRoom(QWidget* control, const QString& text, QSize needed, QSize room) {
  EXPECT_LE(needed.width(), room.width()) << Trace(control, text, needed, room);
  EXPECT_LE(needed.height(), room.height()) << Trace(control, text, needed, room);
}

// Every visible label, button and group box title under `top` fits its
// control; every tree item's texts fit their columns. Returns how many
// texts were checked.
int ExpectTextsFit(QWidget* top) {
  int checked = 0;
  for (auto* label : top->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(top) || label->text().isEmpty()) continue;
    const QFontMetrics metrics(label->font());
    const QString text = Drawn(label->text());
    const QRect room = label->contentsRect();
    const QSize needed =
        label->wordWrap()
            ? metrics.boundingRect(QRect(0, 0, room.width(), 100000), Qt::TextWordWrap, text).size()
            : metrics.size(Qt::TextSingleLine, text);
    ExpectRoom(label, text, needed, room.size());
    ++checked;
  }
  for (auto* button : top->findChildren<QAbstractButton*>()) {
    if (!button->isVisibleTo(top) || button->text().isEmpty()) continue;
    const QFontMetrics metrics(button->font());
    const QString text = Drawn(button->text());
    QSize needed = metrics.size(Qt::TextSingleLine, text);
    // A radio button's text follows its indicator.
    if (qobject_cast<QRadioButton*>(button) != nullptr) needed.rwidth() += metrics.height();
    ExpectRoom(button, text, needed, button->size());
    ++checked;
  }
  for (auto* group : top->findChildren<QGroupBox*>()) {
    if (!group->isVisibleTo(top)) continue;
    const QFontMetrics metrics(group->font());
    const QString text = Drawn(group->title());
    ExpectRoom(group, text, metrics.size(Qt::TextSingleLine, text), group->size());
    ++checked;
  }
  for (auto* tree : top->findChildren<QTreeWidget*>()) {
    if (!tree->isVisibleTo(top)) continue;
    EXPECT_EQ(tree->textElideMode(), Qt::ElideNone) << tree->objectName().toStdString();
    const QFontMetrics metrics(tree->font());
    for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it) {
      for (int column = 0; column < tree->columnCount(); ++column) {
        const QString text = (*it)->text(column);
        if (text.isEmpty()) continue;
        const QRect cell = tree->visualRect(tree->indexFromItem(*it, column));
        QSize needed = metrics.size(Qt::TextSingleLine, text);
        if (column == 0) needed.rwidth() += tree->iconSize().width();
        ExpectRoom(tree, text, needed, cell.size());
        ++checked;
      }
    }
  }
  return checked;
}

// Where a line edit draws its cursor, in its own coordinates.
QRect CursorRect(QLineEdit* edit) {
  return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
}

struct WindowSize {
  const char* name;
  double factor;  // of the least size
};

class LayoutTest : public ::testing::TestWithParam<WindowSize> {
 protected:
  // Gives `window` its least size, then GetParam().factor of it.
  static void Size(QWidget* window) {
    window->resize(1, 1);
    QApplication::processEvents();
    const QSize least = window->size();
    window->resize(least * GetParam().factor);
    QApplication::processEvents();
  }
  static bool Larger() { return GetParam().factor > 1.0; }

  tessera::testing::ScopedMachineRoot root_;
  partcfg::testing::ExampleMachine machine_;
  testing::TestHost host_;
};

TEST_P(LayoutTest, PageAndDialogFitTheirTextsAtTheirLeastSizeAndGrowWithTheWindow) {
  machine_.Start();
  ASSERT_EQ(VirtualLibWizardEntry(), static_cast<std::uint32_t>(kPageVirtualLibraries));
  host_.Enter(kPageVirtualLibraries);
  QWizardPage* page = host_.currentPage();
  ASSERT_NE(page, nullptr);
  auto* available = Control<CTriStateTreeCtrl>(page, kControlAvailableTree);
  auto* virtual_tree = Control<CTriStateTreeCtrl>(page, kControlVirtualTree);
  const DialogUnits units(TemplateFont());
  const QSize page_template = units.ToPixels(369, 205);
  const QSize dialog_template = units.ToPixels(357, 183);

  // The dialog first, as it opens on the library's four drives.
  bool dialog_checked = false;
  host_.dialog_script = [&](QDialog& dialog) {
    Size(&dialog);
    EXPECT_GE(dialog.width(), dialog_template.width());
    EXPECT_GE(dialog.height(), dialog_template.height());
    EXPECT_FALSE(dialog.grab().isNull());
    int controls = 0;
    ExpectLaidOut(&dialog, &dialog, &controls);
    EXPECT_EQ(controls, 14);
    EXPECT_GE(ExpectTextsFit(&dialog), 11 + 5);
    auto* tree = Control<CTriStateTreeCtrl>(&dialog, kControlDriveTree);
    if (Larger()) {
      EXPECT_GT(tree->height(), units.Y(105) * 5 / 4);
    }
    // The number of slots left stands on its label's line.
    auto* left_label = dialog.findChild<QLabel*>("slots-left-label");
    auto* left = Control<QLabel>(&dialog, kControlSlotsLeft);
    if (left_label != nullptr && left != nullptr) {
      EXPECT_EQ(left->geometry().center().y(), left_label->geometry().center().y());
      EXPECT_GT(left->x(), left_label->geometry().right());
    } else {
      ADD_FAILURE() << "no label of the slots left";
    }
    // The volume tags below the slot count, and a range shown whole: with
    // the cursor at its end the field has not scrolled, so the text starts
    // where it does with the cursor at its start.
    auto* slot_count = Control<QLineEdit>(&dialog, kControlSlotsEdit);
    auto* tags = Control<QLineEdit>(&dialog, kControlVolumeTagsEdit);
    auto* tags_label = dialog.findChild<QLabel*>("volume-tags-label");
    EXPECT_GT(tags->y(), slot_count->geometry().bottom());
    if (tags_label != nullptr) {
      EXPECT_EQ(tags->geometry().center().y(), tags_label->geometry().center().y());
      EXPECT_LT(tags_label->geometry().right(), tags->x());
    } else {
      ADD_FAILURE() << "no label of the volume tags";
    }
    const QString range = QStringLiteral("LB0001-LB0099");
    TypeInto(&dialog, kControlVolumeTagsEdit, range);
    tags->home(false);
    (void)dialog.grab();  // a paint places the text
    const int start = CursorRect(tags).center().x();
    tags->end(false);
    (void)dialog.grab();
    const QRect end = CursorRect(tags);
    EXPECT_NEAR(end.center().x() - start, QFontMetrics(tags->font()).horizontalAdvance(range), 1)
        << "field " << tags->width() << " px";
    EXPECT_LE(end.right(), tags->contentsRect().right());
    TypeInto(&dialog, kControlVolumeTagsEdit, "");

    ClickStateImage(tree, tree->topLevelItem(0)->child(0));
    ClickStateImage(tree, tree->topLevelItem(0)->child(1));
    TypeInto(&dialog, kControlSlotsEdit, "10");
    Click(&dialog, 1);
    dialog_checked = true;
    return dialog.result();
  };
  testing::ClickText(available, available->topLevelItem(0));
  Click(page, kControlNew);
  ASSERT_TRUE(dialog_checked);
  ASSERT_EQ(virtual_tree->topLevelItemCount(), 1) << host_.messages.size();

  // The page with a virtual library and what is left of library A.
  Size(&host_);
  EXPECT_GE(page->width(), page_template.width());
  EXPECT_GE(page->height(), page_template.height());
  EXPECT_FALSE(page->grab().isNull());
  int count = 0;
  ExpectLaidOut(page, page, &count);
  EXPECT_EQ(count, 14);
  EXPECT_GE(ExpectTextsFit(page), 12 + 10);
  auto* title = Control<QLabel>(page, kControlTitle);
  EXPECT_EQ(title->text(), "Device Configuration");
  EXPECT_EQ(title->font().family(), TitleFont(&host_).family());
  EXPECT_EQ(title->font().pointSize(), TitleFont(&host_).pointSize());
  EXPECT_EQ(title->font().weight(), TitleFont(&host_).weight());
  if (Larger()) {
    EXPECT_GT(available->width(), units.X(143) * 5 / 4);
    EXPECT_GT(available->height(), units.Y(102) * 5 / 4);
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, LayoutTest,
                         ::testing::Values(WindowSize{"Least", 1.0}, WindowSize{"Larger", 1.6}),
                         [](const ::testing::TestParamInfo<WindowSize>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tessera::wizard
