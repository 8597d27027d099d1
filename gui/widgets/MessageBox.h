// Modal message boxes with an OK button. Answer lets a test take the
// user's place: it is called inside the box's own modal loop, with the box
// shown, to read it and close it.
#pragma once

#include <QMessageBox>
#include <functional>

namespace sonarel {

class TMessageBox {
 public:
  static void Show(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                   const QString& text);

  using TAnswer = std::function<void(QMessageBox&)>;
  static TAnswer Answer;
};

}  // namespace sonarel
