// sonarel-screenshot: draws the main window after a run over three
// recordings (two repaired, one rejected), with their outcomes, and saves
// the picture for the README; given a second picture and a recording with
// clicks, the repair view of the first one too. Run it under an X server
// with a window manager (scripts/screenshot.sh starts Xvfb and openbox) so
// that the windows are drawn by the real platform, fonts, style and frames
// included.
#include <QApplication>
#include <QDataStream>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "About.h"
#include "MainWindow.h"
#include "repair/RepairView.h"
#include "widgets/MessageBox.h"
#include "widgets/OpenDialog.h"

namespace {

// The picture shows the buttons as they are with a sound card; nothing plays.
class Silent : public sonarel::AudioOut {
 public:
  bool available() const override { return true; }
  QString Reason() const override { return {}; }
  void start(const QByteArray&, const QAudioFormat&, bool) override {}
  void stop() override {}
};

bool Save(QWidget& w, const char* path) {
  // With the window manager's frame around it.
  const QRect frame = w.frameGeometry();
  const QPixmap shot =
      w.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(path))) {
    std::fprintf(stderr, "sonarel-screenshot: cannot save %s\n", path);
    return false;
  }
  return true;
}

// Until the signal, or the time is up; false then.
template <typename Sender, typename Signal>
bool WaitFor(Sender* sender, Signal signal, int ms) {
  QEventLoop wait;
  bool came = false;
  QObject::connect(sender, signal, &wait, [&] { came = true, wait.quit(); });
  QTimer::singleShot(ms, &wait, &QEventLoop::quit);
  wait.exec();
  return came;
}

void Settle(int ms) {
  QEventLoop settle;
  QTimer::singleShot(ms, &settle, &QEventLoop::quit);
  settle.exec();
}

// A mono recording of a second's silence, which the level and smart
// filters do not take.
bool WriteMono(const QString& path) {
  QByteArray wav;
  QDataStream out(&wav, QIODevice::WriteOnly);
  out.setByteOrder(QDataStream::LittleEndian);
  const quint32 rate = 44100, bytes = rate * 2;
  out.writeRawData("RIFF", 4);
  out << quint32(36 + bytes);
  out.writeRawData("WAVEfmt ", 8);
  out << quint32(16) << quint16(1) << quint16(1) << rate << quint32(rate * 2) << quint16(2)
      << quint16(16);
  out.writeRawData("data", 4);
  out << bytes;
  wav.append(QByteArray(int(bytes), '\0'));
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(wav) == wav.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: sonarel-screenshot OUTPUT.png [REPAIR-VIEW.png REPORT.json]\n");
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

  const QString vinyl = user + "/Recordings/Vinyl/";
  const bool run = argc == 4;
  if (run && (!QFile::copy(QString::fromLocal8Bit(argv[3]), vinyl + "side-a.wav") ||
              !QFile::copy(QString::fromLocal8Bit(argv[3]), vinyl + "side-b.wav") ||
              !WriteMono(user + "/Recordings/live-take.wav"))) {
    std::fprintf(stderr, "sonarel-screenshot: cannot copy %s\n", argv[3]);
    return 1;
  }
  sonarel::TfrmMain frmMain(home.path());
  sonarel::TAboutBox aboutBox;
  sonarel::TOpenDialog::Answer = [&](QFileDialog&) -> std::optional<QStringList> {
    return QStringList{vinyl + "side-a.wav", vinyl + "side-b.wav",
                       user + "/Recordings/live-take.wav"};
  };
  // The rejection's box is closed as a user would close it.
  sonarel::TMessageBox::Answer = [](QMessageBox& box) { box.accept(); };
  frmMain.MakeAudio = [] { return std::make_unique<Silent>(); };
  frmMain.bOpen->click();
  frmMain.show();
  Settle(700);
  if (run) {
    frmMain.bStart->click();
    frmMain.lbList->setCurrentRow(0);
  }
  Settle(700);
  if (!Save(frmMain, argv[1])) return 1;
  if (!run) return 0;
  // The first recording's repairs, the fifth one selected.
  frmMain.OpenRepairView(0);
  sonarel::TRepairView* view = frmMain.RepairView;
  if (!view) return 1;
  if (!view->Summary() && !WaitFor(view, &sonarel::TRepairView::SummaryReady, 30000)) return 1;
  view->Select(std::min<int>(4, int(view->Repairs().size()) - 1));
  if (!WaitFor(view, &sonarel::TRepairView::SelectionLoaded, 30000)) return 1;
  Settle(500);
  return Save(*view, argv[2]) ? 0 : 1;
}
