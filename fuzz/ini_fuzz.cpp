// The settings file reader and writer on arbitrary file contents: reads
// never fail, a written key reads back, every line of the file but the one
// that held the key survives the write byte for byte and in order, and a
// value the file cannot hold leaves the file as it was.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "IniFile.h"
#include "SettingsKeys.h"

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

// Whether `before` with at most one line taken out is a subsequence of `after`.
bool KeptInOrder(const QList<QByteArray>& before, const QList<QByteArray>& after) {
  for (int skip = -1; skip < int(before.size()); ++skip) {
    int j = 0;
    bool ok = true;
    for (int i = 0; i < int(before.size()) && ok; ++i) {
      if (i == skip) continue;
      while (j < int(after.size()) && after[j] != before[i]) ++j;
      ok = j < int(after.size());
      ++j;
    }
    if (ok) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One byte chooses the key, the bytes up to the first line break are the
  // value to write, the rest is the file.
  if (size < 1) return 0;
  const SettingRow& k = kSettingsTable[data[0] % kSettingsTable.size()];
  const QByteArray rest(reinterpret_cast<const char*>(data + 1), int(size - 1));
  const int cut = rest.indexOf('\n');
  const QString value = QString::fromUtf8(cut < 0 ? rest : rest.left(cut));
  const QByteArray file = cut < 0 ? QByteArray() : rest.mid(cut + 1);
  {
    QFile f(Path());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) abort();
    f.write(file);
  }

  TIniFile ini(Path());
  for (const SettingRow& r : kSettingsTable) {
    ReadText(ini, r);
    ReadNumber(ini, r);
    ReadSwitch(ini, r);
  }
  std::vector<size_t> refused;
  try {
    refused = ini.WriteValues({TextWrite(k, value)});
  } catch (const EIniFileError&) {
    return 0;  // a file too large to be a settings file
  }
  if (!refused.empty()) {
    // A value the file cannot hold, such as one with a line break.
    if (Slurp() != file) {
      fprintf(stderr, "a refused value changed the file\n");
      abort();
    }
    return 0;
  }
  const QString back = ini.ReadString(k.section, k.key, "\x01");
  if (back != value.left(TIniFile::MaxValueChars)) {
    fprintf(stderr, "wrote [%s], read back [%s]\n", value.toUtf8().constData(),
            back.toUtf8().constData());
    abort();
  }
  if (!KeptInOrder(file.split('\n'), Slurp().split('\n'))) {
    fprintf(stderr, "a line of the file was lost\n");
    abort();
  }
  return 0;
}
