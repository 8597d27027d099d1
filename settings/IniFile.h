// Sonarel.INI: an INI file with the rules of the private-profile functions
// the settings were made for. Names match without regard to case; a write
// changes its own line (or adds it) and keeps every other line byte for
// byte. Many writes replace the file once: a new file beside it, on disk
// before it is renamed over the old one, so a crash or a failed save leaves
// the old file or the new one whole, never a mix.
//
// Only a regular file (or a link to one) of at most MaxFileBytes is read or
// written: a named pipe, a device or a directory at the path reads as an
// empty file and is never written over, so nothing in it is lost.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace sonarel {

class EIniFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  // Longest value a read returns; the rest of a longer value is cut off.
  static constexpr int MaxValueChars = 1023;
  static constexpr int64_t MaxFileBytes = 1 << 20;

  explicit TIniFile(QString fileName);
  const QString& FileName() const { return fileName_; }

  // A missing file, section or key gives nothing, or the default. Reads
  // never fail.
  std::optional<QString> ReadValue(const QString& section, const QString& key) const;
  QString ReadString(const QString& section, const QString& key, const QString& def) const;
  // Leading blanks, an optional sign, and decimal digits or hexadecimal
  // ones behind "$", "0x" or "0X" (kIniInteger); anything else, and a number
  // out of the signed 32-bit range, gives def.
  int32_t ReadInteger(const QString& section, const QString& key, int32_t def) const;
  bool ReadBool(const QString& section, const QString& key, bool def) const;

  // Raise EIniFileError when the file cannot be replaced, when something
  // other than a settings file is in its place, or when the value holds a
  // line break, which would turn into lines of its own.
  void WriteString(const QString& section, const QString& key, const QString& value);
  void WriteInteger(const QString& section, const QString& key, int32_t value);
  void WriteBool(const QString& section, const QString& key, bool value);

  struct Write {
    QString section;
    QString key;
    QString value;
  };
  // The writes in their order, with one replace of the file. A value the
  // file cannot hold (a line break) leaves its key as it was, and the
  // others are written all the same: the positions of such writes in
  // `writes` are returned. Raises EIniFileError as WriteString does, and
  // then the file is as it was.
  std::vector<size_t> WriteValues(const std::vector<Write>& writes);

 private:
  // The file's bytes; empty for a missing file, nothing for one that must
  // not be touched.
  std::optional<QByteArray> Load() const;
  QString fileName_;
};

}  // namespace sonarel
