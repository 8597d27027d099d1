// Sonarel's entry: the application, the main window (which loads the
// settings as it is created), the hidden About box, and the event loop.
// Files given on the command line (as a file manager's "Open with" gives
// them) are listed at start.
#include <QApplication>
#include <QIcon>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "About.h"
#include "MainWindow.h"
#include "ProcessMemory.h"

int main(int argc, char** argv) {
  // Answered before the window, which a login without a desktop cannot
  // open; otherwise "--help" would be listed as a file.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "Usage: sonarel [FILE...]\n"
          "Opens Sonarel's window, which repairs clicks, crackle and pops in WAV and FLAC\n"
          "files, with each FILE (a folder: the WAV and FLAC files below it) in its source\n"
          "list. A FILE that begins with '-' goes after '--'.\n"
          "Without a desktop, sonarel-batch does the same processing (sonarel-batch --help).\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("sonarel %s\n", SONAREL_VERSION);
      return 0;
    }
  }
  sonarel::KeepMemoryFlat();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Sonarel"));
  QApplication::setApplicationDisplayName(QStringLiteral("Sonarel"));

  sonarel::TfrmMain frmMain;
  sonarel::TAboutBox aboutBox;
  QApplication::setWindowIcon(frmMain.windowIcon());
  // In the system's bytes, which need not be UTF-8; QApplication has taken
  // its own options out of argv.
  std::vector<std::string> files(argv + 1, argv + argc);
  // The first "--": what follows it are files.
  if (const auto dashes = std::find(files.begin(), files.end(), "--"); dashes != files.end())
    files.erase(dashes);
  frmMain.ListCommandLine(files);
  frmMain.show();
  return QApplication::exec();
}
