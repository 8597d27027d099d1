// The icon and the other resources compiled into the window's library.
#pragma once

namespace sonarel {

// Registers them; the windows call it before they load their definitions.
void InitResources();

}  // namespace sonarel
