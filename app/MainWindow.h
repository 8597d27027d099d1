// The main window TfrmMain: the source list, the target directory, the
// level and smart filters with their thresholds, Declick and Decrackle with
// their strengths, and the batch run behind Start/Stop.
//
// Everything runs on the GUI thread. A run stays inside bStartClick until
// it ends; the only places where it takes events are the waits of the
// filter worker and the pause between the filters (gui/WavThread.h), so
// Stop, Close and the window's own close are handled nested inside the
// run. The settings (Sonarel.INI beside the executable) are loaded into the
// controls as the window is created and saved whenever it closes.
#pragma once

#include <QAction>
#include <QLabel>
#include <QPointer>
#include <functional>
#include <QWidget>
#include <map>
#include <string>
#include <vector>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "widgets/OpenDialog.h"
#include "ui_Main.h"
#include "WavFile.h"
#include "repair/RepairView.h"

class QProgressBar;

namespace sonarel {

// Sonarel.INI in the given directory: a root keeps its single "/".
QString SettingsPathFor(const QString& directory);

class TfrmMain : public QWidget, public Ui::TfrmMain {
  Q_OBJECT

 public:
  // settingsDirectory: where Sonarel.INI is kept; empty for the
  // executable's directory.
  explicit TfrmMain(const QString& settingsDirectory = QString(), QWidget* parent = nullptr);
  ~TfrmMain() override;

  TOpenDialog OpenDialog1;
  QString IniPath;
  QString SourcePath;
  QString TargetPath;

  // Appends files to the source list, as Add does its dialog's; a folder
  // gives the WAV and FLAC files below it, listed flat in name order. Files
  // dropped on the list and given on the command line come here.
  void AddFiles(const QStringList& paths);
  // The same for paths in the system's bytes, which need not be UTF-8 (a
  // QString cannot hold such a name); each entry keeps its bytes.
  void AddFiles(const std::vector<std::string>& paths);
  // The program's arguments after its name: files (and folders) to list at
  // start, relative ones from the current directory.
  void ListCommandLine(const QStringList& arguments);
  void ListCommandLine(const std::vector<std::string>& arguments);
  // List entry i's path in the system's bytes.
  std::string NativePath(int i) const;

  // The control group that a run disables.
  std::array<QWidget*, 19> ControlGroup() const;
  void DisableControls();
  void EnableControls();

  // What became of a list entry in the last run: shown beside its name
  // until the list changes, and what the repair view opens on.
  struct EntryOutcome {
    QString text;  // "repaired: 41 clicks", "copied", "rejected: ...", "failed: ...", "stopped"
    enum Kind { Repaired, Copied, Rejected, Failed, Stopped } kind = Repaired;
    QString source, target;
    std::string nativeSource, nativeTarget;  // the same in the system's bytes
    std::vector<RepairRecord> repairs;
  };
  // The outcome of list entry i, or null when it has none.
  const EntryOutcome* OutcomeOf(int i) const;
  // Opens the repair view of list entry i, when it was repaired or copied:
  // double-click, Enter on it, or the list's context menu.
  void OpenRepairView(int i);
  QAction* aShowRepairs = nullptr;  // the list's context-menu entry
  // The audio output a repair view plays through; null: the system's.
  std::function<std::unique_ptr<AudioOut>()> MakeAudio;
  // The repair view last opened, while it is open.
  QPointer<TRepairView> RepairView;
  void ClearOutcomes();
  QLabel* lSummary = nullptr;  // under the list: how many were repaired, rejected, failed

  // One source into its target, with the window's progress bar, its
  // rejection box and the filter worker; what became of it goes to
  // outcome. An I/O error leaves as EInOutError.
  void ProcessWavFile(const std::string& sourcePath, const std::string& targetPath,
                      const RepairSettings& settings, const FileSet& runSources,
                      FileSet& runTargets, QProgressBar* progressBar, EntryOutcome& outcome);

  // True from the start of a run until it has returned, also while a
  // stopped run finishes its block.
  bool RunInProgress() const { return runInProgress_; }
  // What the window's runs keep: the filters' state carries from one run
  // to the next, as from file to file, for as long as the window lives.
  RunState& Run() { return *run_; }

  void FormCreate();
  void FormClose();
  void bOpenClick();
  void bRemoveClick();
  void bRemoveAllClick();
  void bAboutClick();
  void bStartClick();
  void bCloseClick();
  void SpinEdit1Change();
  void SpinEdit2Change();
  void SpinEdit3Change();
  void TrackBar1Change();
  void TrackBar2Change();
  void TrackBar3Change();
  void DirectoryListBox1Change();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  int SelectedIndex() const;
  void StartRun();
  void ShowSummary();
  std::map<const QListWidgetItem*, EntryOutcome> outcomes_;
  void StopRun();

  QString settingsDirectory_;
  bool loading_ = false;
  // Stored texts of a target drive, target directory and source directory
  // that could not be entered at the load; the save writes them back
  // unless the user has chosen anew.
  std::optional<QString> keptDrive_, keptTarget_, keptSource_;
  bool runInProgress_ = false;
  std::unique_ptr<RunState> run_ = std::make_unique<RunState>();
  bool startHadFocus_ = false;
  // Closed during a run: the settings are saved, and the window closes
  // once the run has returned.
  bool closeRequested_ = false;
};

}  // namespace sonarel
