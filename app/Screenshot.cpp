// sonarel-screenshot: draws the main window as a user first sees it after
// adding two recordings, and saves the picture for the README; given a
// second picture and a sonarel-batch report, the repair view of the
// report's first file too. Run it under an X server (scripts/screenshot.sh
// starts Xvfb) so that the window is drawn by the real platform, fonts and
// style included.
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "About.h"
#include "MainWindow.h"
#include "repair/RepairView.h"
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
  const QPixmap shot = w.screen()->grabWindow(w.winId());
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

// The report's first file, copied to where the pictured user keeps it, in
// the view with its repairs and the fifth one selected.
bool ShootRepairView(const QString& user, const char* reportPath, const char* out) {
  QFile file(QString::fromLocal8Bit(reportPath));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "sonarel-screenshot: cannot read %s\n", reportPath);
    return false;
  }
  const QJsonObject first = QJsonDocument::fromJson(file.readAll())["files"][0].toObject();
  std::vector<sonarel::RepairRecord> repairs;
  for (const QJsonValue& r : first["repairs"].toArray()) {
    uint32_t mask = 0;
    for (const QJsonValue& c : r["channels"].toArray()) mask |= 1u << c.toInt();
    repairs.push_back({sonarel::fkDeclick, int64_t(r["first"].toDouble()),
                       int64_t(r["frames"].toDouble()), mask, float(r["largest"].toDouble())});
  }
  const QString source = user + "/Recordings/Vinyl/side-a.wav";
  const QString target = user + "/Recordings/Repaired/side-aI.wav";
  if (!QFile::copy(first["source"].toString(), source) ||
      !QFile::copy(first["target"].toString(), target)) {
    std::fprintf(stderr, "sonarel-screenshot: %s names no files to copy\n", reportPath);
    return false;
  }
  sonarel::TRepairView view(source, target, repairs, std::make_unique<Silent>());
  view.show();
  if (!view.Summary() && !WaitFor(&view, &sonarel::TRepairView::SummaryReady, 30000)) return false;
  view.Select(std::min<int>(4, int(repairs.size()) - 1));
  if (!WaitFor(&view, &sonarel::TRepairView::SelectionLoaded, 30000)) return false;
  Settle(500);
  return Save(view, out);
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

  sonarel::TfrmMain frmMain(home.path());
  sonarel::TAboutBox aboutBox;
  sonarel::TOpenDialog::Answer = [&](QFileDialog&) -> std::optional<QStringList> {
    return QStringList{user + "/Recordings/Vinyl/side-a.wav", user + "/Recordings/Vinyl/side-b.wav",
                       user + "/Recordings/live-take.wav"};
  };
  frmMain.bOpen->click();
  frmMain.show();

  Settle(700);
  if (!Save(frmMain, argv[1])) return 1;
  if (argc == 4 && !ShootRepairView(user, argv[3], argv[2])) return 1;
  return 0;
}
