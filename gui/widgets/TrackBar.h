// A horizontal slider over 0..32767 in steps of 1000 with a tick every 1000
// below it, unless the window's definition sets other values. Change is
// raised for the user's moves only: a position set from code is clamped to
// the range and raises nothing.
#pragma once

#include <QSlider>

namespace sonarel {

class TTrackBar : public QSlider {
  Q_OBJECT

 public:
  explicit TTrackBar(QWidget* parent = nullptr);

  int position() const { return value(); }
  void setPosition(int position);

 signals:
  void Change();

 private:
  bool settingFromCode_ = false;
};

}  // namespace sonarel
