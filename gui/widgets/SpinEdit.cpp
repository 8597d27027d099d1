#include "gui/widgets/SpinEdit.h"

#include <QLineEdit>
#include <algorithm>
#include <limits>

namespace sonarel {

TSpinEdit::TSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
  // The base class interprets nothing: no fix-up, no correction on leaving
  // the field, so the text stays exactly as typed.
  setKeyboardTracking(false);
  lineEdit()->setText(QStringLiteral("0"));
  connect(lineEdit(), &QLineEdit::textChanged, this, &TSpinEdit::Change);
}

int32_t TSpinEdit::value() const {
  bool ok = false;
  const int v = text().toInt(&ok, 10);
  return ok ? v : 0;
}

void TSpinEdit::setValue(int32_t value) { setText(QString::number(value)); }

void TSpinEdit::setText(const QString& text) {
  // QLineEdit raises textChanged only when the text differs.
  lineEdit()->setText(text);
}

void TSpinEdit::stepBy(int steps) {
  const int64_t next = int64_t(value()) + int64_t(steps);
  setValue(int32_t(std::clamp<int64_t>(next, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max())));
}

QAbstractSpinBox::StepEnabled TSpinEdit::stepEnabled() const {
  if (isReadOnly()) return StepNone;
  StepEnabled e = StepNone;
  const int32_t v = value();
  if (v < std::numeric_limits<int32_t>::max()) e |= StepUpEnabled;
  if (v > std::numeric_limits<int32_t>::min()) e |= StepDownEnabled;
  return e;
}

}  // namespace sonarel
