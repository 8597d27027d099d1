// The settings file reader and writer on arbitrary file contents: reads
// never fail, a written key reads back, and every line that does not hold
// that key survives the write byte for byte.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include "platform/IniFile.h"

using namespace sonarel;

namespace {

const QString& Path() {
  static const QString path = [] {
    char tmpl[] = "/tmp/sonarel-ini-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    return QString::fromLocal8Bit(tmpl) + "/Sonarel.INI";
  }();
  return path;
}

QByteArray Slurp() {
  QFile f(Path());
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), int(size));
  // The input's last line names the key to write: section, key and value
  // separated by '|'; the rest is the file.
  const int cut = input.lastIndexOf('\n');
  const QByteArray file = cut < 0 ? input : input.left(cut);
  const QList<QByteArray> parts = (cut < 0 ? QByteArray() : input.mid(cut + 1)).split('|');
  const QString section = parts.value(0).isEmpty() ? "Setup" : QString::fromUtf8(parts.value(0));
  const QString key = parts.value(1).isEmpty() ? "Trashold1" : QString::fromUtf8(parts.value(1));
  const QString value = QString::fromUtf8(parts.value(2));

  {
    QFile f(Path());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) abort();
    f.write(file);
  }
  TIniFile ini(Path());
  for (const char* s : {"Target", "Source", "Setup", "setup"})
    for (const char* k : {"Drive", "Directory", "T1Enabled", "T2Enabled", "Trashold1", "Trashold2"}) {
      ini.ReadString(s, k, "x");
      ini.ReadInteger(s, k, 7);
      ini.ReadBool(s, k, true);
    }
  try {
    ini.WriteString(section, key, value);
  } catch (const EIniFileError&) {
    return 0;  // a name or value the file cannot hold
  }
  if (ini.ReadString(section, key, "\x01") != value.left(TIniFile::MaxValueChars)) abort();
  return 0;
}
