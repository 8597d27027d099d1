/*
 * Reads the number from the line edit's text on demand; the state beside it is the bounds and the
 * last good number. A changed text, typed or set by code, goes through TextChanged, which records
 * the number, updates the warning look and emits Change. With bounds, validate limits the typing,
 * and fixup or the editingFinished handler puts lastNumber_ back over a text that is no number.
 */
#include "widgets/SpinEdit.h"

#include <QLineEdit>
#include <QPalette>
#include <algorithm>
#include <optional>

#include "SettingsTable.h"

namespace sonarel {

namespace {

std::optional<int32_t> WholeNumber(const QString& text) {
  return ParseInteger(text.trimmed().toStdString(), kDecimalInteger);
}

}  // namespace

TSpinEdit::TSpinEdit(QWidget* parent) : QAbstractSpinBox(parent) {
  // Without bounds the base class interprets nothing: no fix-up, no
  // correction on leaving the field, so the text stays exactly as typed.
  setKeyboardTracking(false);
  // Set before the connect below, so this first text raises no Change.
  lineEdit()->setText(QStringLiteral("0"));
  connect(lineEdit(), &QLineEdit::textChanged, this, &TSpinEdit::TextChanged);
  // Enter and leaving the field: a bounded field shows a number again.
  connect(this, &QAbstractSpinBox::editingFinished, this, [this] {
    if (Bounded() && !isNumber()) setValue(lastNumber_);
  });
}

void TSpinEdit::TextChanged() {
  const std::optional<int32_t> v = WholeNumber(text());
  if (v) lastNumber_ = *v;
  const bool flagged = !v && !Bounded();
  // The tool tip doubles as the record of the current look: palette and tip are set only when the
  // state flips.
  if (flagged != !toolTip().isEmpty()) {
    QPalette tinted;
    if (flagged) tinted.setColor(QPalette::Base, QColor(255, 214, 214));
    setPalette(tinted);  // an empty palette gives back the inherited one
    setToolTip(flagged ? tr("Not a whole number") : QString());
  }
  emit Change();
}

int32_t TSpinEdit::value() const {
  return WholeNumber(text()).value_or(Bounded() ? lastNumber_ : 0);
}

bool TSpinEdit::isNumber() const { return WholeNumber(text()).has_value(); }

void TSpinEdit::setValue(int32_t value) {
  setText(QString::number(std::clamp(value, minimum_, maximum_)));
}

void TSpinEdit::setText(const QString& text) {
  // QLineEdit raises textChanged only when the text differs.
  lineEdit()->setText(text);
}

void TSpinEdit::setMinimum(int32_t minimum) {
  minimum_ = minimum;
  // A minimum above the maximum takes the maximum along, since std::clamp needs its bounds in
  // order.
  maximum_ = std::max(maximum_, minimum);
  KeepWithinBounds();
}

void TSpinEdit::setMaximum(int32_t maximum) {
  maximum_ = maximum;
  minimum_ = std::min(minimum_, maximum);
  KeepWithinBounds();
}

void TSpinEdit::KeepWithinBounds() {
  lastNumber_ = std::clamp(lastNumber_, minimum_, maximum_);
  const std::optional<int32_t> v = WholeNumber(text());
  // With 50 in the field, a new maximum of 20 has already cut lastNumber_ to 20, which replaces
  // the text.
  if (!v || *v != std::clamp(*v, minimum_, maximum_)) setValue(lastNumber_);
}

QValidator::State TSpinEdit::validate(QString& input, int&) const {
  if (!Bounded()) return QValidator::Acceptable;
  if (input.trimmed().isEmpty()) return QValidator::Intermediate;
  const std::optional<int32_t> v = WholeNumber(input);
  return v && *v >= minimum_ && *v <= maximum_ ? QValidator::Acceptable : QValidator::Invalid;
}

void TSpinEdit::fixup(QString& input) const {
  if (Bounded()) input = QString::number(lastNumber_);
}

void TSpinEdit::stepBy(int steps) {
  // Added in 64 bits: a step up from 2147483647 would overflow int32_t, but here it is clamped to
  // the maximum.
  const int64_t next = int64_t(value()) + int64_t(steps);
  setValue(int32_t(std::clamp<int64_t>(next, minimum_, maximum_)));
}

QAbstractSpinBox::StepEnabled TSpinEdit::stepEnabled() const {
  if (isReadOnly()) return StepNone;
  StepEnabled e = StepNone;
  const int32_t v = value();
  if (v < maximum_) e |= StepUpEnabled;
  if (v > minimum_) e |= StepDownEnabled;
  return e;
}

}  // namespace sonarel
