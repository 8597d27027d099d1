/*
 * Passes valueChanged on as Change, except while setPosition is at work.
 */
#include "widgets/TrackBar.h"

namespace sonarel {

TTrackBar::TTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  setRange(0, 32767);
  setSingleStep(1000);
  setPageStep(1000);
  setTickInterval(1000);
  setTickPosition(QSlider::TicksBelow);
  connect(this, &QSlider::valueChanged, this, [this] {
    if (!settingFromCode_) emit Change();
  });
}

void TTrackBar::setPosition(int position) {
  // setValue emits valueChanged before it returns, so the flag has to be up around the call.
  settingFromCode_ = true;
  setValue(position);  // QSlider clamps to its range
  settingFromCode_ = false;
}

}  // namespace sonarel
