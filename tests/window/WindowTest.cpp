/*
 * Gives each window test a private home and settings directory and answers the program's dialogs
 * without a user. SetUp installs the answers before a window exists; Open then builds the window,
 * and Reopen replaces it to imitate a restart. The answers take files from a queue and record what
 * was shown, so a test fills the queue first and checks the records afterwards. TearDown undoes
 * the settings that are shared by the whole process.
 */
#include "WindowTest.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "widgets/MessageBox.h"
#include "widgets/OpenDialog.h"
#include "widgets/ScreenCursor.h"
#include "WavThread.h"

namespace sonarel::test {

void Post(QObject* context, std::function<void()> fn) {
  QTimer::singleShot(0, context, std::move(fn));
}

int ThreadCount() { return EntryCount("/proc/self/task"); }

HandOverCounter::HandOverCounter() { qApp->installEventFilter(this); }
HandOverCounter::~HandOverCounter() { qApp->removeEventFilter(this); }

bool HandOverCounter::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::MetaCall) {
    ++served;
    if (onServe) onServe();
  }
  // Returning false lets the call go on to its receiver; true would swallow the hand-over being
  // counted.
  return false;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

void WindowTest::SetUp() {
  home = scratch.File("home");
  settingsDir = scratch.File("settings");
  iniPath = settingsDir + "/Sonarel.INI";
  ::mkdir(home.c_str(), 0755);
  ::mkdir(settingsDir.c_str(), 0755);
  ::setenv("HOME", home.c_str(), 1);

  // A dialog with no queued answer is cancelled, as is one answered with an empty list.
  TOpenDialog::Answer = [this](QFileDialog& dialog) -> std::optional<QStringList> {
    dialogStartDirs << dialog.directory().absolutePath();
    if (dialogAnswers.empty()) return std::nullopt;
    const QStringList files = dialogAnswers.front();
    dialogAnswers.pop_front();
    if (files.isEmpty()) return std::nullopt;
    return files;
  };
  TMessageBox::Answer = [this](QMessageBox& box) {
    boxes.push_back({box.windowTitle(), box.text(), box.icon(), box.isVisible() && box.isModal()});
    if (onBox) onBox();
    // The box is modal, so without this click the test would wait in it.
    box.button(QMessageBox::Ok)->click();
  };
}

void WindowTest::TearDown() {
  // The windows go first, while the answers that refer to this fixture are still installed.
  frm.reset();
  about.reset();
  TOpenDialog::Answer = nullptr;
  TMessageBox::Answer = nullptr;
  SetScreenCursor(crDefault);
  TWavThread::StackSize = 0;
  SetTickCountBias(0);
}

TfrmMain& WindowTest::Open() {
  frm = std::make_unique<TfrmMain>(Q(settingsDir));
  about = std::make_unique<TAboutBox>();
  return *frm;
}

void WindowTest::Reopen() {
  // Open alone would build the new window before the old one was released.
  about.reset();
  frm.reset();
  Open();
}

void WindowTest::WriteIni(const std::string& text) {
  WriteFile(iniPath, Bytes(text.begin(), text.end()));
}

std::string WindowTest::ReadIni() const {
  if (!Exists(iniPath)) return {};
  const Bytes b = ReadFile(iniPath);
  return std::string(b.begin(), b.end());
}

void WindowTest::Add(const QStringList& files) {
  // Queued before the click, because the dialog takes its answer during it.
  dialogAnswers.push_back(files);
  frm->bOpen->click();
}

}  // namespace sonarel::test
