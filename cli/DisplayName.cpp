#include "DisplayName.h"

#include <cstdint>
#include <locale.h>
#include <wctype.h>

namespace sonarel {

namespace {

// One character of the name: a valid UTF-8 sequence (codePoint >= 0), or a
// single byte that starts none (codePoint -1). Overlong forms, surrogates and
// values past U+10FFFF are not characters, as for the C library's decoder.
struct Character {
  int32_t codePoint;
  size_t length;
};

Character Decode(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return k < s.size() ? uint8_t(s[k]) : uint8_t(0); };
  const uint8_t b = byte(i);
  if (b < 0x80) return {b, 1};
  size_t length;
  uint8_t low = 0x80, high = 0xbf;  // the range of the second byte
  int32_t cp;
  if (b >= 0xc2 && b <= 0xdf) {
    length = 2, cp = b & 0x1f;
  } else if (b >= 0xe0 && b <= 0xef) {
    length = 3, cp = b & 0x0f;
    if (b == 0xe0) low = 0xa0;
    if (b == 0xed) high = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    length = 4, cp = b & 0x07;
    if (b == 0xf0) low = 0x90;
    if (b == 0xf4) high = 0x8f;
  } else {
    return {-1, 1};
  }
  for (size_t k = 1; k < length; ++k) {
    const uint8_t c = byte(i + k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf)) return {-1, 1};
    cp = (cp << 6) | (c & 0x3f);
  }
  return {cp, length};
}

bool IsControl(const Character& c, uint8_t firstByte) {
  if (c.codePoint < 0) return firstByte >= 0x80 && firstByte <= 0x9f;
  return c.codePoint < 0x20 || (c.codePoint >= 0x7f && c.codePoint <= 0x9f);
}

// Printable as ls decides it in a UTF-8 locale: the C library's own table.
bool IsPrintable(const Character& c) {
  if (c.codePoint < 0) return false;
  if (c.codePoint < 0x80) return c.codePoint >= 0x20 && c.codePoint < 0x7f;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (utf8 == locale_t(0)) return c.codePoint >= 0xa0;
  return iswprint_l(wint_t(c.codePoint), utf8) != 0;
}

void AppendEscaped(std::string& out, uint8_t b) {
  static constexpr char kNamed[] = "abtnvfr";  // \a (7) to \r (13)
  out += '\\';
  if (b >= 7 && b <= 13) {
    out += kNamed[b - 7];
  } else {
    out += char('0' + (b >> 6));
    out += char('0' + ((b >> 3) & 7));
    out += char('0' + (b & 7));
  }
}

}  // namespace

bool HoldsControlCharacter(const std::string& name) {
  for (size_t i = 0; i < name.size();) {
    const Character c = Decode(name, i);
    if (IsControl(c, uint8_t(name[i]))) return true;
    i += c.length;
  }
  return false;
}

std::string DisplayName(const std::string& name) {
  if (!HoldsControlCharacter(name)) return name;
  // Plain text goes between single quotes; a run of unprintable characters
  // goes into one $'...' of escapes, and a quote becomes '\''.
  std::string out = "'";
  bool inEscapes = false;
  for (size_t i = 0; i < name.size();) {
    const Character c = Decode(name, i);
    if (c.codePoint == '\'') {
      out += "'\\''";  // its first quote also ends a $'...'
      inEscapes = false;
    } else if (IsPrintable(c)) {
      if (inEscapes) out += "''";
      inEscapes = false;
      out.append(name, i, c.length);
    } else {
      if (!inEscapes) out += "'$'";
      inEscapes = true;
      for (size_t k = 0; k < c.length; ++k) AppendEscaped(out, uint8_t(name[i + k]));
    }
    i += c.length;
  }
  return out + "'";
}

}  // namespace sonarel
