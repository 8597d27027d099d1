// sonarel-screenshot: draws the main window as a user first sees it after
// adding two recordings, and saves the picture for the README. Run it
// under an X server (scripts/screenshot.sh starts Xvfb) so that the window
// is drawn by the real platform, fonts and style included.
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "About.h"
#include "MainWindow.h"
#include "widgets/OpenDialog.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sonarel-screenshot OUTPUT.png\n");
    return 64;
  }
  // A home of its own, so the picture does not show the machine it was made
  // on; always the same path, so the picture changes only with the window.
  struct Scratch {
    QDir dir{QDir::tempPath() + "/sonarel-screenshot"};
    Scratch() { dir.removeRecursively(); }
    ~Scratch() { dir.removeRecursively(); }
    QString path() const { return dir.path(); }
  } home;
  const QString user = home.path() + "/alex";
  for (const char* d : {"Music", "Recordings", "Recordings/Repaired", "Recordings/Vinyl"})
    QDir().mkpath(user + "/" + d);
  qputenv("HOME", QFile::encodeName(user));

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Sonarel"));
  QFile ini(home.path() + "/Sonarel.INI");
  if (!ini.open(QIODevice::WriteOnly)) return 1;
  ini.write(("[Target]\nDirectory=" + user +
             "/Recordings/Repaired\n"
             "[Setup]\nT1Enabled=1\nT2Enabled=1\nTrashold1=15000\nTrashold2=6000\n"
             "[Declick]\nEnabled=1\n")
                .toUtf8());
  ini.close();

  sonarel::TfrmMain frmMain(home.path());
  sonarel::TAboutBox aboutBox;
  sonarel::TOpenDialog::Answer = [&](QFileDialog&) -> std::optional<QStringList> {
    return QStringList{user + "/Recordings/Vinyl/side-a.wav", user + "/Recordings/Vinyl/side-b.wav",
                       user + "/Recordings/live-take.wav"};
  };
  frmMain.bOpen->click();
  frmMain.show();

  QEventLoop settle;
  QTimer::singleShot(700, &settle, &QEventLoop::quit);
  settle.exec();
  const QPixmap shot = frmMain.screen()->grabWindow(frmMain.winId());
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "sonarel-screenshot: cannot save %s\n", argv[1]);
    return 1;
  }
  return 0;
}
