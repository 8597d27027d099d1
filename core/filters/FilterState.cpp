/*
 * Zeroes the buffers, thresholds and holds in place and points PassSlots back at CurrentBlock.
 */
#include "FilterState.h"

namespace sonarel {

void FilterState::Reset() {
  CurrentBlock.fill(0);
  NextBlock.fill(0);
  LevelThreshold = 0;
  SmartThreshold = 0;
  HoldA = 0;
  HoldB = 0;
  BlockIndex = 0;
  PassSlots = CurrentBlock.data();
  StopRequested = false;
}

}  // namespace sonarel
