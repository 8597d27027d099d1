/*
 * Emits Click when a left press on the label is followed by a left release inside its bounds;
 * pressed_ carries the press between the two handlers.
 */
#include "widgets/ClickLabel.h"

#include <QMouseEvent>

namespace sonarel {

void TClickLabel::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  QLabel::mousePressEvent(event);
}

void TClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  const bool click =
      pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  QLabel::mouseReleaseEvent(event);
  if (click) emit Click();
}

}  // namespace sonarel
