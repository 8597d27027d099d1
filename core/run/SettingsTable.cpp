/*
 * Reads a whole text as one signed 32-bit number in a single pass: optional blanks, sign and
 * hexadecimal prefix, then digits up to the end, with nullopt for anything else.
 */
#include "SettingsTable.h"

namespace sonarel {

namespace {

int DigitValue(char c, int base) {
  int d = -1;
  if (c >= '0' && c <= '9')
    d = c - '0';
  else if (c >= 'a' && c <= 'f')
    d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    d = c - 'A' + 10;
  return d < base ? d : -1;
}

}  // namespace

std::optional<int32_t> ParseInteger(std::string_view text, IntegerForm form) {
  size_t i = 0;
  if (form.leadingBlanks)
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (form.hexadecimal) {
    const std::string_view rest = text.substr(i);
    // The prefix follows the sign: "-$10" gives -16.
    if (rest.starts_with('$')) {
      base = 16;
      i += 1;
    } else if (rest.starts_with("0x") || rest.starts_with("0X")) {
      base = 16;
      i += 2;
    }
  }
  // Rejects a text without digits, such as "+".
  if (i == text.size()) return std::nullopt;
  // One past INT32_MAX: the magnitude of INT32_MIN.
  constexpr int64_t kLimit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const int d = DigitValue(text[i], base);
    if (d < 0) return std::nullopt;
    magnitude = magnitude * base + d;
    // Checked after each digit, so magnitude is at most 2^31 before the next multiplication and
    // cannot overflow int64_t, however long the text.
    if (magnitude > kLimit) return std::nullopt;
  }
  // 2147483648 fits only with a minus sign.
  if (!negative && magnitude == kLimit) return std::nullopt;
  return int32_t(negative ? -magnitude : magnitude);
}

}  // namespace sonarel
