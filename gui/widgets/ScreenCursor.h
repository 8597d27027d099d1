// The application-wide mouse pointer: crAppStart shows the busy pointer
// over every window of the program, crDefault gives each widget its own
// pointer back.
#pragma once

namespace sonarel {

enum TCursor { crDefault, crAppStart };

void SetScreenCursor(TCursor cursor);
TCursor ScreenCursor();

}  // namespace sonarel
