// SpinButtons: an up-down control beside a buddy line edit whose number it
// sets, with a range and one acceleration step: once an arrow has been held
// for a second the step becomes `accelerated_step`. Up counts up. GUI thread
// only; the buddy is not owned.
#pragma once

#include <QElapsedTimer>
#include <QLineEdit>
#include <QToolButton>
#include <QWidget>

namespace tessera::wizard {

class SpinButtons : public QWidget {
  Q_OBJECT

 public:
  explicit SpinButtons(QWidget* parent = nullptr);

  void SetBuddy(QLineEdit* buddy) { buddy_ = buddy; }
  QLineEdit* buddy() const { return buddy_; }
  void SetRange(int low, int high);
  int low() const { return low_; }
  int high() const { return high_; }
  // Sets the position and writes it into the buddy in decimal.
  void SetPos(int pos);
  int pos() const { return pos_; }
  void SetAcceleration(int after_ms, int step);
  int accelerated_step() const { return accelerated_step_; }

  QToolButton* up_button() const { return up_; }
  QToolButton* down_button() const { return down_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Step(int direction);

  QLineEdit* buddy_ = nullptr;
  QToolButton* up_;
  QToolButton* down_;
  QElapsedTimer held_;
  int low_ = 0;
  int high_ = 0;
  int pos_ = 0;
  int accelerate_after_ms_ = 1000;
  int accelerated_step_ = 1;
};

}  // namespace tessera::wizard
