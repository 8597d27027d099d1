// What the window tests share: the main window on a scratch home and
// settings directory, the seams answered (open dialog, message boxes), and
// ways to act at a chosen moment inside a run's event pumps.
#pragma once

#include <QMessageBox>
#include <QStringList>
#include <deque>
#include <ostream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "About.h"
#include "MainWindow.h"
#include "TestFiles.h"

// Lets GoogleTest show QStrings as text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace sonarel::test {

// Runs fn at the next event pump: the main loop, a nested pump of a run,
// or a modal loop, whichever takes events first.
void Post(QObject* context, std::function<void()> fn);

// Threads of this process, as the system counts them.
int ThreadCount();

// A run's event pumps serve the worker's hand-over as a call queued to the
// application object; this counts those served.
class HandOverCounter : public QObject {
 public:
  HandOverCounter();
  ~HandOverCounter() override;
  int served = 0;
  std::function<void()> onServe;  // called as each is taken, before it runs

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

struct ShownBox {
  QString title;
  QString text;
  QMessageBox::Icon icon;
  bool modal;
};

QString Q(const std::string& s);
std::string S(const QString& s);

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The window as the program creates it, loading Sonarel.INI from
  // settingsDir, with the About box beside it.
  TfrmMain& Open();
  void Reopen();  // a new start of the program on the same settings
  void WriteIni(const std::string& text);
  std::string ReadIni() const;

  // Adds through bOpen, the dialog answered with these files.
  void Add(const QStringList& files);

  ScratchDir scratch;
  std::string home;
  std::string settingsDir;
  std::string iniPath;
  std::unique_ptr<TfrmMain> frm;
  std::unique_ptr<TAboutBox> about;

  std::deque<QStringList> dialogAnswers;  // an empty list: Cancel
  QStringList dialogStartDirs;            // where each dialog opened
  std::vector<ShownBox> boxes;
  std::function<void()> onBox;  // called while a box is shown, before it is closed
};

}  // namespace sonarel::test
