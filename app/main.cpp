// Sonarel's entry: the application, the main window (which loads the
// settings as it is created), the hidden About box, and the event loop.
// Files given on the command line (as a file manager's "Open with" gives
// them) are listed at start.
#include <QApplication>
#include <QIcon>

#include "About.h"
#include "MainWindow.h"
#include "ProcessMemory.h"

int main(int argc, char** argv) {
  sonarel::KeepMemoryFlat();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Sonarel"));
  QApplication::setApplicationDisplayName(QStringLiteral("Sonarel"));

  sonarel::TfrmMain frmMain;
  sonarel::TAboutBox aboutBox;
  QApplication::setWindowIcon(frmMain.windowIcon());
  frmMain.ListCommandLine(QApplication::arguments().mid(1));
  frmMain.show();
  return QApplication::exec();
}
