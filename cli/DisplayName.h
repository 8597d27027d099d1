// How sonarel-batch writes a file name into its report and its messages.
// A name may hold any byte but '/' and NUL; one with a line break or an
// escape code would split a report line or forge what the terminal shows,
// so such a name is written quoted the way `ls --quoting-style=shell-escape`
// writes it in a UTF-8 locale, which a shell reads back as the same name.
#pragma once

#include <string>

namespace sonarel {

// True when the name holds a control character: C0 (bytes 0x01-0x1f), DEL,
// or C1 (U+0080-U+009F, or a byte 0x80-0x9f that is not part of a UTF-8
// character).
bool HoldsControlCharacter(const std::string& name);

// The name as it is, or shell-escape quoted when it holds a control character:
// 'take'$'\n''1.wav'.
std::string DisplayName(const std::string& name);

}  // namespace sonarel
