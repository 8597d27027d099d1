// A number field whose text is the authority: the value is the text read
// as a whole number (blanks around it, an optional sign and decimal digits,
// within signed 32-bit). Nothing rewrites what the user typed, and every
// real change of the text, by the user or by code, raises Change.
//
// Without bounds (the thresholds) any text may stand: the value is then 0,
// and the field says so, tinted and with a tool tip. With bounds (Declick's
// strength) the field takes no keystroke that would leave them; a text
// left empty or cut short gives way to the last number on leaving the
// field or on Enter, and until then the value is that number.
#pragma once

#include <QAbstractSpinBox>
#include <cstdint>
#include <limits>

namespace sonarel {

class TSpinEdit : public QAbstractSpinBox {
  Q_OBJECT
  Q_PROPERTY(int value READ value WRITE setValue)
  Q_PROPERTY(int minimum READ minimum WRITE setMinimum)
  Q_PROPERTY(int maximum READ maximum WRITE setMaximum)

 public:
  explicit TSpinEdit(QWidget* parent = nullptr);

  int32_t value() const;
  // Within the bounds.
  void setValue(int32_t value);
  bool isNumber() const;
  // The last whole number the text held (0 before the first).
  int32_t lastNumber() const { return lastNumber_; }
  void setText(const QString& text);

  int32_t minimum() const { return minimum_; }
  int32_t maximum() const { return maximum_; }
  void setMinimum(int32_t minimum);
  void setMaximum(int32_t maximum);

  // The buttons and the arrow keys step by 1, stopping at the bounds.
  void stepBy(int steps) override;
  QValidator::State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;

 signals:
  void Change();

 protected:
  StepEnabled stepEnabled() const override;

 private:
  bool Bounded() const {
    return minimum_ > std::numeric_limits<int32_t>::min() ||
           maximum_ < std::numeric_limits<int32_t>::max();
  }
  void TextChanged();
  void KeepWithinBounds();
  int32_t lastNumber_ = 0;
  int32_t minimum_ = std::numeric_limits<int32_t>::min();
  int32_t maximum_ = std::numeric_limits<int32_t>::max();
};

}  // namespace sonarel
