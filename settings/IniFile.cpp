#include "IniFile.h"

#include "SettingsTable.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sonarel {

namespace {

struct Line {
  QByteArray text;  // without its line break
  QByteArray end;   // "\n", "\r\n", or empty for a last line without one
};

std::vector<Line> SplitLines(const QByteArray& bytes) {
  std::vector<Line> lines;
  qsizetype pos = 0;
  while (pos < bytes.size()) {
    const qsizetype nl = bytes.indexOf('\n', pos);
    if (nl < 0) {
      lines.push_back({bytes.mid(pos), {}});
      break;
    }
    Line line{bytes.mid(pos, nl - pos), "\n"};
    if (line.text.endsWith('\r')) {
      line.text.chop(1);
      line.end = "\r\n";
    }
    lines.push_back(std::move(line));
    pos = nl + 1;
  }
  return lines;
}

enum class Kind { Other, Section, Key };

struct Parsed {
  Kind kind = Kind::Other;
  QByteArray name;
  QByteArray value;
};

Parsed Classify(QByteArray text, bool firstLine) {
  if (firstLine && text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);
  const QByteArray s = text.trimmed();
  Parsed p;
  if (s.startsWith('[')) {
    const qsizetype close = s.indexOf(']');
    p.kind = Kind::Section;
    p.name = s.mid(1, close < 0 ? -1 : close - 1).trimmed();
    return p;
  }
  if (s.startsWith(';')) return p;
  const qsizetype eq = text.indexOf('=');
  if (eq < 0) return p;
  p.name = text.left(eq).trimmed();
  if (p.name.isEmpty()) return p;
  p.kind = Kind::Key;
  p.value = text.mid(eq + 1).trimmed();
  return p;
}

// UTF-8 as it stands: QString::fromUtf8 drops a leading byte-order mark,
// which in a name or a value is part of it (the file's own mark is taken
// off its first line before).
QString FromUtf8(const QByteArray& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8,
                      QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  return utf8(bytes);
}

bool SameName(const QByteArray& inFile, const QString& wanted) {
  return FromUtf8(inFile).compare(wanted, Qt::CaseInsensitive) == 0;
}

// Where a key stands: the first section of that name, the key's line in it,
// and the section's last line that is not blank (new keys go after it).
struct Place {
  int section = -1;
  int key = -1;
  int lastContent = -1;
};

Place Find(const std::vector<Line>& lines, const QString& section, const QString& key) {
  Place at;
  for (int i = 0; i < int(lines.size()); ++i) {
    const Parsed p = Classify(lines[i].text, i == 0);
    if (p.kind == Kind::Section) {
      if (at.section >= 0) break;
      if (SameName(p.name, section)) at.section = at.lastContent = i;
      continue;
    }
    if (at.section < 0) continue;
    if (!lines[i].text.trimmed().isEmpty()) at.lastContent = i;
    if (p.kind == Kind::Key && at.key < 0 && SameName(p.name, key)) at.key = i;
  }
  return at;
}

bool IsQuote(QChar c) { return c == u'"' || c == u'\''; }

// Blanks around a value and one pair of quotes are not part of it.
QString DecodeValue(const QByteArray& raw) {
  QString v = FromUtf8(raw);
  if (v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front()) v = v.mid(1, v.size() - 2);
  return v.left(TIniFile::MaxValueChars);
}

// Quotes keep what DecodeValue would otherwise strip. A line break would
// turn into lines of its own, so a value with one has no form in the file.
std::optional<QByteArray> EncodeValue(const QString& value) {
  for (QChar c : value)
    if (c == u'\n' || c == u'\r' || c == QChar(0)) return std::nullopt;
  const bool quote = value != value.trimmed() ||
                     (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front());
  const QByteArray bytes = value.toUtf8();
  return quote ? '"' + bytes + '"' : bytes;
}

// The bytes go to a new file in the same directory, which is on disk
// before it is renamed over the old one; QSaveFile keeps the old file's
// permissions and removes the new one when anything fails.
void Replace(const QString& fileName, const QByteArray& bytes) {
  QSaveFile f(fileName);
  QString problem;
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.flush()) {
    problem = f.errorString();
  } else if (::fsync(f.handle()) != 0) {
    problem = QString::fromLocal8Bit(std::strerror(errno));
  } else if (!f.commit()) {
    problem = f.errorString();
  }
  if (!problem.isNull())
    throw EIniFileError(("cannot write " + fileName + ": " + problem).toStdString());
  // The rename is on disk only once its directory is.
  const QString target = QFileInfo(fileName).canonicalFilePath();
  const QByteArray directory =
      QFile::encodeName(QFileInfo(target.isEmpty() ? fileName : target).absolutePath());
  const int dir = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

TIniFile::TIniFile(QString fileName) : fileName_(std::move(fileName)) {}

std::optional<QByteArray> TIniFile::Load() const {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer.
  const int fd = ::open(QFile::encodeName(fileName_).constData(),
                        O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? std::optional<QByteArray>(QByteArray()) : std::nullopt;
  std::optional<QByteArray> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MaxFileBytes) {
    // The limit holds for what is read, too, in case the file grew since.
    QByteArray buffer;
    char chunk[65536];
    ssize_t n = 0;
    while (buffer.size() <= MaxFileBytes && (n = ::read(fd, chunk, sizeof chunk)) > 0)
      buffer.append(chunk, n);
    if (n >= 0 && buffer.size() <= MaxFileBytes) bytes = std::move(buffer);
  }
  ::close(fd);
  return bytes;
}

std::optional<QString> TIniFile::ReadValue(const QString& section, const QString& key) const {
  const std::vector<Line> lines = SplitLines(Load().value_or(QByteArray()));
  const Place at = Find(lines, section, key);
  if (at.key < 0) return std::nullopt;
  return DecodeValue(Classify(lines[at.key].text, at.key == 0).value);
}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& def) const {
  return ReadValue(section, key).value_or(def);
}

int32_t TIniFile::ReadInteger(const QString& section, const QString& key, int32_t def) const {
  return ParseInteger(ReadString(section, key, QString()).toStdString(), kIniInteger).value_or(def);
}

bool TIniFile::ReadBool(const QString& section, const QString& key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
  if (!WriteValues({{section, key, value}}).empty())
    throw EIniFileError("a settings value cannot hold a line break");
}

std::vector<size_t> TIniFile::WriteValues(const std::vector<Write>& writes) {
  std::vector<size_t> refused;
  std::vector<std::pair<const Write*, QByteArray>> encoded;
  for (size_t i = 0; i < writes.size(); ++i) {
    if (std::optional<QByteArray> e = EncodeValue(writes[i].value))
      encoded.emplace_back(&writes[i], *e);
    else
      refused.push_back(i);
  }
  if (encoded.empty()) return refused;
  const std::optional<QByteArray> old = Load();
  if (!old) throw EIniFileError(("not a settings file: " + fileName_).toStdString());
  std::vector<Line> lines = SplitLines(*old);
  const QByteArray nl = !lines.empty() && lines.front().end == "\r\n" ? "\r\n" : "\n";
  for (const auto& [w, value] : encoded) {
    const Place at = Find(lines, w->section, w->key);
    const QByteArray entry = w->key.toUtf8() + '=' + value;
    if (at.key >= 0) {
      QByteArray& text = lines[at.key].text;
      text = text.left(text.indexOf('=') + 1) + value;
    } else if (at.section >= 0) {
      if (lines[at.lastContent].end.isEmpty()) lines[at.lastContent].end = nl;
      lines.insert(lines.begin() + at.lastContent + 1, Line{entry, nl});
    } else {
      if (!lines.empty() && lines.back().end.isEmpty()) lines.back().end = nl;
      lines.push_back({'[' + w->section.toUtf8() + ']', nl});
      lines.push_back({entry, nl});
    }
  }
  QByteArray bytes;
  for (const Line& l : lines) bytes += l.text + l.end;
  Replace(fileName_, bytes);
  return refused;
}

void TIniFile::WriteInteger(const QString& section, const QString& key, int32_t value) {
  WriteString(section, key, QString::number(value));
}

void TIniFile::WriteBool(const QString& section, const QString& key, bool value) {
  WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

}  // namespace sonarel
