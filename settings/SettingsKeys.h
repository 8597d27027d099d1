// The rows of the settings table (SettingsTable.h) read and written through
// TIniFile with their types, defaults and ranges. The window's load and
// save and the settings fuzzer use these, so a key is named once.
#pragma once

#include <QString>
#include <optional>

#include "IniFile.h"
#include "SettingsTable.h"

namespace sonarel {

// A text as stored, or nothing when its key is absent: the caller has the
// default, which depends on where the window stands.
inline std::optional<QString> ReadText(const TIniFile& ini, const SettingRow& row) {
  return ini.ReadValue(row.section, row.key);
}

inline bool ReadSwitch(const TIniFile& ini, const SettingRow& row) {
  return ini.ReadBool(row.section, row.key, row.defaultValue != 0);
}

// Outside the row's range, the default.
inline int32_t ReadNumber(const TIniFile& ini, const SettingRow& row) {
  return row.Within(ini.ReadInteger(row.section, row.key, row.defaultValue));
}

inline TIniFile::Write TextWrite(const SettingRow& row, const QString& value) {
  return {row.section, row.key, value};
}

inline TIniFile::Write SwitchWrite(const SettingRow& row, bool on) {
  return {row.section, row.key, on ? QStringLiteral("1") : QStringLiteral("0")};
}

inline TIniFile::Write NumberWrite(const SettingRow& row, int32_t value) {
  return {row.section, row.key, QString::number(value)};
}

}  // namespace sonarel
