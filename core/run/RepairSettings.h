// What the user chose for one file: which filters run, their thresholds
// and strength, and how many threads they may use. The window reads it
// from its controls for each entry, sonarel-batch from its options once
// for the run; both hand it to ProcessWavFile.
#pragma once

#include <cstdint>

#include "SettingsTable.h"
#include "TargetFile.h"

namespace sonarel {

class DeclickBudget;

struct RepairSettings {
  bool levelOn = false;
  int32_t levelThreshold = 0;
  bool smartOn = false;
  int32_t smartThreshold = 0;
  bool declickOn = false;
  int declickStrength = kDeclickStrength.defaultValue;
  // Crackle, dense small impulses, after Declick and before the filters.
  bool decrackleOn = false;
  int decrackleStrength = kDecrackleStrength.defaultValue;
  // For Declick, or with Declick off for the level and smart passes; 0:
  // one per processor for Declick, one for the level and smart passes.
  // The bytes are the same for any number.
  int threads = 0;
  // The memory Declick's streams share when several files are in progress
  // at once; none: each stream takes what its threads need.
  DeclickBudget* declickBudget = nullptr;
  // How the target is written: in place in the window, whole (renamed
  // when complete) by sonarel-batch.
  TargetOptions target = {};
};

}  // namespace sonarel
