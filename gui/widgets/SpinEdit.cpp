#include "widgets/SpinEdit.h"

#include <QLineEdit>
#include <QPalette>
#include <algorithm>
#include <limits>

namespace sonarel {

bool ParseWholeNumber(const QString& text, int32_t& value) {
  const QString t = text.trimmed();
  qsizetype i = 0;
  const bool negative = t.startsWith(u'-');
  if (negative || t.startsWith(u'+')) ++i;
  if (i == t.size()) return false;
  constexpr int64_t kLimit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
  int64_t magnitude = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < u'0' || t[i] > u'9') return false;
    magnitude = magnitude * 10 + (t[i].unicode() - u'0');
    if (magnitude > kLimit) return false;
  }
  if (!negative && magnitude == kLimit) return false;
  value = int32_t(negative ? -magnitude : magnitude);
  return true;
}

TSpinEdit::TSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
  // The base class interprets nothing: no fix-up, no correction on leaving
  // the field, so the text stays exactly as typed.
  setKeyboardTracking(false);
  lineEdit()->setText(QStringLiteral("0"));
  connect(lineEdit(), &QLineEdit::textChanged, this, &TSpinEdit::TextChanged);
}

void TSpinEdit::TextChanged() {
  int32_t v = 0;
  const bool number = ParseWholeNumber(text(), v);
  if (number) lastNumber_ = v;
  if (number != (toolTip().isEmpty())) {
    QPalette tinted;
    if (!number) tinted.setColor(QPalette::Base, QColor(255, 214, 214));
    setPalette(tinted);  // an empty palette gives back the inherited one
    setToolTip(number ? QString() : tr("Not a whole number"));
  }
  emit Change();
}

int32_t TSpinEdit::value() const {
  int32_t v = 0;
  return ParseWholeNumber(text(), v) ? v : 0;
}

bool TSpinEdit::isNumber() const {
  int32_t v = 0;
  return ParseWholeNumber(text(), v);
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
