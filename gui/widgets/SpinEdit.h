// A number field without bounds whose text is the authority: the value is
// the text read as a whole number (blanks around it, an optional sign and
// decimal digits, within signed 32-bit), 0 when it is not one. Nothing
// rewrites what the user typed, and every real change of the text, by the
// user or by code, raises Change. While the text is not a whole number the
// field says so, tinted and with a tool tip.
#pragma once

#include <QAbstractSpinBox>
#include <cstdint>

namespace sonarel {

class TSpinEdit : public QAbstractSpinBox {
  Q_OBJECT
  Q_PROPERTY(int value READ value WRITE setValue)

 public:
  explicit TSpinEdit(QWidget* parent = nullptr);

  int32_t value() const;
  void setValue(int32_t value);
  bool isNumber() const;
  // The last whole number the text held (0 before the first).
  int32_t lastNumber() const { return lastNumber_; }
  void setText(const QString& text);

  // The buttons and the arrow keys step by 1, stopping at the ends of the range.
  void stepBy(int steps) override;

 signals:
  void Change();

 protected:
  StepEnabled stepEnabled() const override;

 private:
  void TextChanged();
  int32_t lastNumber_ = 0;
};

// The field's reading rule on its own.
bool ParseWholeNumber(const QString& text, int32_t& value);

}  // namespace sonarel
