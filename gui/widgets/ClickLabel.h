// A label that can be clicked, like a link: Click is raised when the left
// button is pressed and released over it.
#pragma once

#include <QLabel>

namespace sonarel {

class TClickLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

 signals:
  void Click();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool pressed_ = false;
};

}  // namespace sonarel
