#include "widgets/ScreenCursor.h"

#include <QCursor>
#include <QGuiApplication>

namespace sonarel {

// At most one override of ours is on Qt's stack at a time.
static bool gOverridden = false;

void SetScreenCursor(TCursor cursor) {
  if (cursor == crAppStart && !gOverridden) {
    QGuiApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
    gOverridden = true;
  } else if (cursor == crDefault && gOverridden) {
    QGuiApplication::restoreOverrideCursor();
    gOverridden = false;
  }
}

TCursor ScreenCursor() { return gOverridden ? crAppStart : crDefault; }

}  // namespace sonarel
