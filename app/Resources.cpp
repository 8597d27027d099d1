#include "Resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside a namespace.
static void InitSonarelResources() { Q_INIT_RESOURCE(Sonarel); }

namespace sonarel {

void InitResources() {
  static const bool done = (InitSonarelResources(), true);
  (void)done;
}

}  // namespace sonarel
