// The up-down control: it sets its buddy's number within its range, counts
// from what was typed there, and steps faster once an arrow is held.
#include "wizard/spin_buttons.h"

#include <gtest/gtest.h>

#include <QTest>

namespace tessera::wizard {
namespace {

class SpinButtonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spin_.SetBuddy(&buddy_);
    spin_.SetRange(1, 60);
    spin_.resize(11, 20);
    spin_.SetPos(58);
  }
  void Up() { QTest::mouseClick(spin_.up_button(), Qt::LeftButton); }
  void Down() { QTest::mouseClick(spin_.down_button(), Qt::LeftButton); }

  QLineEdit buddy_;
  SpinButtons spin_;
};

TEST_F(SpinButtonsTest, StepsByOneWithinTheRange) {
  EXPECT_EQ(buddy_.text(), "58");
  Up();
  Up();
  Up();
  EXPECT_EQ(buddy_.text(), "60");
  buddy_.setText("2");
  Down();
  Down();
  EXPECT_EQ(buddy_.text(), "1");
}

// A held arrow: the step after the acceleration time (none here) is five.
TEST_F(SpinButtonsTest, HeldArrowStepsByTheAcceleratedStep) {
  spin_.SetAcceleration(0, 5);
  buddy_.setText("10");
  Up();
  EXPECT_EQ(buddy_.text(), "15");
  Down();
  Down();
  EXPECT_EQ(buddy_.text(), "5");
  spin_.SetAcceleration(1000, 5);
  Up();
  EXPECT_EQ(buddy_.text(), "6");
}

}  // namespace
}  // namespace tessera::wizard
