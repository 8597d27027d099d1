// A number field without bounds whose text is the authority: the value is
// the text read as a signed 32-bit decimal, 0 when it is not one. Nothing
// rewrites what the user typed, and every real change of the text, by the
// user or by code, raises Change.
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
  void setText(const QString& text);

  // The buttons and the arrow keys step by 1, stopping at the ends of the range.
  void stepBy(int steps) override;

 signals:
  void Change();

 protected:
  StepEnabled stepEnabled() const override;
};

}  // namespace sonarel
