#include "widgets/MessageBox.h"

#include <QTimer>

namespace sonarel {

TMessageBox::TAnswer TMessageBox::Answer;

void TMessageBox::Show(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                       const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  if (Answer) {
    // Runs once the box's modal loop takes events; dropped with the box.
    QTimer::singleShot(0, &box, [&box] { Answer(box); });
  }
  box.exec();
}

}  // namespace sonarel
