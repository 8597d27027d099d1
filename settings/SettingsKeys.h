// The keys of Sonarel.INI. The window's load and save and the
// settings fuzzer all take them from here, so a key is named once.
#pragma once

#include <array>

namespace sonarel {

struct SettingsKey {
  const char* section;
  const char* name;
};

inline constexpr SettingsKey kTargetDrive{"Target", "Drive"};
inline constexpr SettingsKey kTargetDirectory{"Target", "Directory"};
inline constexpr SettingsKey kSourceDirectory{"Source", "Directory"};
inline constexpr SettingsKey kLevelFilterOn{"Setup", "T1Enabled"};
inline constexpr SettingsKey kSmartFilterOn{"Setup", "T2Enabled"};
// Spelled so in every settings file there is.
inline constexpr SettingsKey kLevelThreshold{"Setup", "Trashold1"};
inline constexpr SettingsKey kSmartThreshold{"Setup", "Trashold2"};
inline constexpr SettingsKey kDeclickOn{"Declick", "Enabled"};
inline constexpr SettingsKey kDeclickStrength{"Declick", "Strength"};

// All of them, in the order the load reads them.
inline constexpr std::array kSettingsKeys{kTargetDrive,    kTargetDirectory, kSourceDirectory,
                                          kLevelFilterOn,  kSmartFilterOn,   kLevelThreshold,
                                          kSmartThreshold, kDeclickOn,       kDeclickStrength};

}  // namespace sonarel
