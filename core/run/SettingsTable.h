// The settings of Sonarel.INI in one table: where each is kept, what it
// holds, its default and the values it may take. The window's load and
// save, sonarel-batch's options and RepairSettings all take them from here,
// without Qt; settings/ reads and writes the rows through TIniFile.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "DeclickStream.h"
#include "Decrackle.h"

namespace sonarel {

enum class SettingType {
  Text,    // a drive or a directory; its default is the window's at the load
  Switch,  // "1" or "0", read as a number: 0 is off, any other number on
  Number,  // a signed 32-bit number in decimal
};

struct SettingRow {
  const char* section;
  const char* key;
  SettingType type;
  // A switch's 1 or 0 or a number's value; a text has no fixed default.
  int32_t defaultValue = 0;
  // A number outside [low, high] in the file reads as the default.
  int32_t low = std::numeric_limits<int32_t>::min();
  int32_t high = std::numeric_limits<int32_t>::max();

  constexpr bool Holds(int32_t value) const { return value >= low && value <= high; }
  constexpr int32_t Within(int32_t value) const { return Holds(value) ? value : defaultValue; }
};

// In the order the load reads them. The save writes them in an order of
// its own (the window's FormClose), which is how a new file lists them.
// The key names are spelled so in every settings file there is.
inline constexpr std::array kSettingsTable{
    SettingRow{"Target", "Drive", SettingType::Text},
    SettingRow{"Target", "Directory", SettingType::Text},
    SettingRow{"Source", "Directory", SettingType::Text},
    SettingRow{"Setup", "T1Enabled", SettingType::Switch, 1, 0, 1},
    SettingRow{"Setup", "T2Enabled", SettingType::Switch, 1, 0, 1},
    SettingRow{"Setup", "Trashold1", SettingType::Number, 15000},
    SettingRow{"Setup", "Trashold2", SettingType::Number, 10000},
    SettingRow{"Declick", "Enabled", SettingType::Switch, 0, 0, 1},
    SettingRow{"Declick", "Strength", SettingType::Number, kDeclickDefaultStrength,
               kDeclickMinStrength, kDeclickMaxStrength},
    SettingRow{"Decrackle", "Enabled", SettingType::Switch, 0, 0, 1},
    SettingRow{"Decrackle", "Strength", SettingType::Number, kDecrackleDefaultStrength,
               kDecrackleMinStrength, kDecrackleMaxStrength},
};

// A row by its names; a name that is not in the table does not compile.
consteval const SettingRow& SettingRowOf(std::string_view section, std::string_view key) {
  for (const SettingRow& row : kSettingsTable)
    if (section == row.section && key == row.key) return row;
  throw "no such setting";
}

inline constexpr const SettingRow& kLevelFilterOn = SettingRowOf("Setup", "T1Enabled");
inline constexpr const SettingRow& kSmartFilterOn = SettingRowOf("Setup", "T2Enabled");
inline constexpr const SettingRow& kLevelThreshold = SettingRowOf("Setup", "Trashold1");
inline constexpr const SettingRow& kSmartThreshold = SettingRowOf("Setup", "Trashold2");
inline constexpr const SettingRow& kTargetDrive = SettingRowOf("Target", "Drive");
inline constexpr const SettingRow& kTargetDirectory = SettingRowOf("Target", "Directory");
inline constexpr const SettingRow& kSourceDirectory = SettingRowOf("Source", "Directory");
inline constexpr const SettingRow& kDeclickOn = SettingRowOf("Declick", "Enabled");
inline constexpr const SettingRow& kDeclickStrength = SettingRowOf("Declick", "Strength");
inline constexpr const SettingRow& kDecrackleOn = SettingRowOf("Decrackle", "Enabled");
inline constexpr const SettingRow& kDecrackleStrength = SettingRowOf("Decrackle", "Strength");

// How a whole number may be written. Digits are always ASCII, and the text
// ends with the last digit.
struct IntegerForm {
  bool leadingBlanks = false;  // spaces and tabs before the sign
  bool hexadecimal = false;    // hexadecimal digits behind "$", "0x" or "0X"
};

// Sonarel.INI's rule, as the private-profile functions read numbers.
inline constexpr IntegerForm kIniInteger{true, true};
// The command line's and the threshold fields': an optional sign and
// decimal digits; leading zeros are plain zeros, never octal.
inline constexpr IntegerForm kDecimalInteger{false, false};

// The text as a signed 32-bit number, or nothing when it is not one in
// that form or lies outside the range.
std::optional<int32_t> ParseInteger(std::string_view text, IntegerForm form);

}  // namespace sonarel
