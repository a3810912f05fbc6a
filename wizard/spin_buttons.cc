/*
 * Shows two stacked arrow buttons that count a number up or down in a buddy line edit. A click
 * goes through Step, which takes its start value from the buddy, and then SetPos, which clamps the
 * result and writes it back.
 */
#include "wizard/spin_buttons.h"

#include <algorithm>

namespace tessera::wizard {

SpinButtons::SpinButtons(QWidget* parent)
    : QWidget(parent), up_(new QToolButton(this)), down_(new QToolButton(this)) {
  up_->setObjectName(QStringLiteral("up"));
  down_->setObjectName(QStringLiteral("down"));
  up_->setArrowType(Qt::UpArrow);
  down_->setArrowType(Qt::DownArrow);
  for (QToolButton* button : {up_, down_}) {
    button->setAutoRepeat(true);
    button->setAutoRepeatDelay(250);
    button->setAutoRepeatInterval(100);
    // Keeps the keyboard focus where it was while an arrow is clicked.
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QToolButton::pressed, this, [this] { held_.start(); });
  }
  connect(up_, &QToolButton::clicked, this, [this] { Step(+1); });
  connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
}

void SpinButtons::SetRange(int low, int high) {
  low_ = low;
  high_ = high;
}

void SpinButtons::SetAcceleration(int after_ms, int step) {
  accelerate_after_ms_ = after_ms;
  accelerated_step_ = std::max(1, step);
}

void SpinButtons::SetPos(int pos) {
  // std::clamp needs its lower bound first, so a range given in reverse is sorted here.
  pos_ = std::clamp(pos, std::min(low_, high_), std::max(low_, high_));
  if (buddy_ != nullptr) buddy_->setText(QString::number(pos_));
}

void SpinButtons::Step(int direction) {
  // The buddy's text is the position: a number typed there counts.
  bool ok = false;
  const int typed = buddy_ ? buddy_->text().toInt(&ok) : pos_;
  // Empty or non-numeric text falls back to the last position. With the range 1 to 60, a typed 99
  // and Up give 100, clamped to 60.
  const int from = ok ? typed : pos_;
  const int step =
      held_.isValid() && held_.elapsed() >= accelerate_after_ms_ ? accelerated_step_ : 1;
  SetPos(from + direction * step);
}

void SpinButtons::resizeEvent(QResizeEvent* event) {
  const int half = height() / 2;
  up_->setGeometry(0, 0, width(), half);
  down_->setGeometry(0, half, width(), height() - half);
  QWidget::resizeEvent(event);
}

}  // namespace tessera::wizard
