// What the user chose for one file: which filters run, and their thresholds.
// The window reads it from its controls for each entry, sonarel-batch from
// its options once for the run.
#pragma once

#include <cstdint>

namespace sonarel {

struct RepairSettings {
  bool levelOn = false;
  int32_t levelThreshold = 0;
  bool smartOn = false;
  int32_t smartThreshold = 0;
};

}  // namespace sonarel
