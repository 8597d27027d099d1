#include "MainWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QDirIterator>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QStyledItemDelegate>
#include <tuple>
#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <sys/stat.h>

#include "About.h"
#include "Resources.h"
#include "ByteFile.h"
#include "IniFile.h"
#include "SettingsKeys.h"
#include "widgets/MessageBox.h"
#include "widgets/ScreenCursor.h"
#include "WavThread.h"
#include "FileSamples.h"

namespace sonarel {

namespace {

const QString kStart = QStringLiteral("&Start");
const QString kStop = QStringLiteral("&Stop");
const QString kTitle = QStringLiteral("Sonarel");
constexpr int kListItemHeight = 13;

std::string ToNative(const QString& path) { return QFile::encodeName(path).toStdString(); }
QString FromNative(const std::string& path) {
  return QFile::decodeName(QByteArray::fromStdString(path));
}

// A box about a file: its message, then the file's path on a line of its own.
QString WithPath(const QString& message, const QString& path) { return message + u'\n' + path; }

// The window's side of the WAV routine.
class TWindowHooks final : public WavHooks {
 public:
  TWindowHooks(QWidget* window, QProgressBar* bar, QString sourcePath)
      : window_(window), bar_(bar), sourcePath_(std::move(sourcePath)) {}

  void ApplyFilter(RunState& run, TFilterKind kind, int32_t byteCount) override {
    RunPassThroughWorker(run, kind, byteCount);
  }
  void Pause() override { Delay(10); }
  // The bar counts in int: from 2 GiB on, sizes and positions are scaled down alike.
  void ProgressMax(int64_t bytes) override {
    shift_ = 0;
    while ((bytes >> shift_) > INT_MAX) ++shift_;
    bar_->setMaximum(int(bytes >> shift_));
  }
  void ProgressPosition(int64_t bytes) override { bar_->setValue(int(bytes >> shift_)); }
  void Reject(const std::string& message) override {
    rejection = message;
    TMessageBox::Show(window_, QMessageBox::NoIcon, kTitle,
                      WithPath(QString::fromStdString(message), sourcePath_));
  }
  // For the outcome beside the entry and the repair view.
  bool KeepsRepairs() const override { return true; }
  void Repaired(const RepairRecord& r) override { repairs.push_back(r); }

  std::string rejection;
  std::vector<RepairRecord> repairs;

 private:
  QWidget* window_;
  QProgressBar* bar_;
  QString sourcePath_;
  int shift_ = 0;
};

constexpr int kOutcomeRole = Qt::UserRole + 1;
// An entry's path in the system's bytes, when its text cannot give them.
constexpr int kNativePathRole = Qt::UserRole + 2;

// The WAV and FLAC files below a folder, walked in the system's bytes (Qt's
// walk passes over a name that is not UTF-8): links to folders are not
// followed, hidden names are passed over, as Qt's walk does.
std::vector<std::string> AudioFilesBelow(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator
           walk(folder, fs::directory_options::skip_permission_denied, error),
       end;
       !error && walk != end; walk.increment(error)) {
    const std::string name = walk->path().filename().string();
    if (name.starts_with('.')) {
      if (walk->is_directory(error)) walk.disable_recursion_pending();
      continue;
    }
    std::string extension = walk->path().extension().string();
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    const bool audio = extension == ".wav" || extension == ".wave" || extension == ".bwf" ||
                       extension == ".rf64" || extension == ".flac";
    if (audio && walk->is_regular_file(error)) found.push_back(walk->path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Draws an entry's name and, beside it in the disabled text colour, what
// became of it in the last run.
class TOutcomeDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const QString outcome = index.data(kOutcomeRole).toString();
    if (outcome.isEmpty()) return QStyledItemDelegate::paint(painter, option, index);
    QStyleOptionViewItem o = option;
    initStyleOption(&o, index);
    const QFontMetrics metrics(o.font);
    const int room = std::min(metrics.horizontalAdvance(outcome) + 8, o.rect.width() / 2);
    const QRect side(o.rect.right() - room, o.rect.top(), room, o.rect.height());
    o.rect.setRight(side.left() - 1);
    QStyledItemDelegate::paint(painter, o, index);
    painter->save();
    const bool selected = option.state & QStyle::State_Selected;
    if (selected) painter->fillRect(side, option.palette.highlight());
    painter->setPen(selected ? option.palette.color(QPalette::HighlightedText)
                             : option.palette.color(QPalette::Disabled, QPalette::Text));
    painter->drawText(side.adjusted(4, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft,
                      metrics.elidedText(outcome, Qt::ElideRight, room - 6));
    painter->restore();
  }
};

QString Counted(int64_t n, const char* one, const char* many) {
  return QString::number(n) + u' ' + QString::fromLatin1(n == 1 ? one : many);
}

// "rejected: 24-bit, 2 channels, 96000 Hz": the format when the run does
// not take it, otherwise the message (whose brackets, as in "the file ends
// early (inside its metadata)", hold no format).
QString RejectionText(const std::string& message) {
  const QString m = QString::fromStdString(message);
  const int open = m.lastIndexOf(u'('), close = m.lastIndexOf(u')');
  const bool namesFormat =
      message.starts_with(kNotStereo16Message) || message.starts_with(kSamplesNotTakenMessage);
  if (namesFormat && open > 0 && close == m.size() - 1) return m.mid(open + 1, close - open - 1);
  QString text = m;
  if (text.endsWith(u'!') || text.endsWith(u'.')) text.chop(1);
  return text;
}

}  // namespace

QString SettingsPathFor(const QString& directory) {
  return directory.endsWith(u'/') ? directory + QStringLiteral("Sonarel.INI")
                                  : directory + QStringLiteral("/Sonarel.INI");
}

TfrmMain::TfrmMain(const QString& settingsDirectory, QWidget* parent)
    : QWidget(parent),
      settingsDirectory_(settingsDirectory.isEmpty() ? QCoreApplication::applicationDirPath()
                                                     : settingsDirectory) {
  InitResources();
  setupUi(this);
  setWindowIcon(QIcon(QStringLiteral(":/Sonarel.xpm")));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(524, 464);
  move(322, 111);
  // Labels size themselves to their captions, as designed; lPath keeps its
  // width and cuts a longer path off.
  Label3->adjustSize();
  Label4->adjustSize();
  lPath->setFixedSize(lPath->size());
  lPath->setText(QStringLiteral(" "));  // as designed; uic drops a caption of blanks
  // The switches were designed for a box with a narrow gap before the
  // caption; the style's wider gap would cut "Smart filter:" off at 8 points.
  for (QCheckBox* c : {chbT1, chbT2, chbT3, chbT4})
    c->setStyleSheet(QStringLiteral("QCheckBox { spacing: 2px; }"));

  connect(bOpen, &QPushButton::clicked, this, &TfrmMain::bOpenClick);
  connect(bRemove, &QPushButton::clicked, this, &TfrmMain::bRemoveClick);
  connect(bRemoveAll, &QPushButton::clicked, this, &TfrmMain::bRemoveAllClick);
  connect(bAbout, &QPushButton::clicked, this, &TfrmMain::bAboutClick);
  connect(bStart, &QPushButton::clicked, this, &TfrmMain::bStartClick);
  connect(bClose, &QPushButton::clicked, this, &TfrmMain::bCloseClick);
  connect(SpinEdit1, &TSpinEdit::Change, this, &TfrmMain::SpinEdit1Change);
  connect(SpinEdit2, &TSpinEdit::Change, this, &TfrmMain::SpinEdit2Change);
  connect(TrackBar1, &TTrackBar::Change, this, &TfrmMain::TrackBar1Change);
  connect(TrackBar2, &TTrackBar::Change, this, &TfrmMain::TrackBar2Change);
  connect(SpinEdit3, &TSpinEdit::Change, this, &TfrmMain::SpinEdit3Change);
  connect(TrackBar3, &TTrackBar::Change, this, &TfrmMain::TrackBar3Change);
  connect(SpinEdit4, &TSpinEdit::Change, this,
          [this] { TrackBar4->setPosition(SpinEdit4->value()); });
  connect(TrackBar4, &TTrackBar::Change, this,
          [this] { SpinEdit4->setValue(TrackBar4->position()); });
  connect(DirectoryListBox1, &TDirectoryListBox::Change, this, &TfrmMain::DirectoryListBox1Change);
  DriveComboBox1->setDirList(DirectoryListBox1);
  lbList->setAcceptDrops(true);
  lbList->viewport()->setAcceptDrops(true);
  lbList->viewport()->installEventFilter(this);

  // The summary line under the list: what lies below the list moves down
  // to make room for it, and the window grows by as much.
  constexpr int kSummaryHeight = 16;
  const int listBottom = lbList->geometry().bottom();
  for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (w->geometry().top() > listBottom) w->move(w->x(), w->y() + kSummaryHeight);
  setFixedSize(width(), height() + kSummaryHeight);
  lSummary = new QLabel(this);
  lSummary->setObjectName(QStringLiteral("lSummary"));
  lSummary->setGeometry(lbList->x(), listBottom + 2, lbList->width(), kSummaryHeight - 2);
  lbList->setItemDelegate(new TOutcomeDelegate(lbList));
  // A processed entry opens its repairs.
  aShowRepairs = new QAction(tr("Show &repairs"), lbList);
  lbList->addAction(aShowRepairs);
  lbList->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(aShowRepairs, &QAction::triggered, this, [this] { OpenRepairView(SelectedIndex()); });
  connect(lbList, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* item) { OpenRepairView(lbList->row(item)); });
  lbList->installEventFilter(this);
  // The outcomes hold until the list changes.
  QAbstractItemModel* model = lbList->model();
  connect(model, &QAbstractItemModel::rowsInserted, this, &TfrmMain::ClearOutcomes);
  connect(model, &QAbstractItemModel::rowsRemoved, this, &TfrmMain::ClearOutcomes);
  connect(model, &QAbstractItemModel::modelReset, this, &TfrmMain::ClearOutcomes);

  FormCreate();
}

TfrmMain::~TfrmMain() {
  // The list's items go after this object's members: no outcome to clear then.
  disconnect(lbList->model(), nullptr, this, nullptr);
}

void TfrmMain::FormCreate() {
  IniPath = SettingsPathFor(settingsDirectory_);
  const TIniFile ini(IniPath);
  const QString home = QDir::homePath();
  const auto read = [&ini](const SettingRow& row) { return ReadText(ini, row); };
  // Each key on its own: one that cannot be applied leaves its default and
  // the load goes on. A stored drive or directory that cannot be entered now
  // (an unplugged disk, a deleted folder) is kept for the save.
  // A place is applied, or, if it cannot be entered, its default is, and
  // its stored text is kept.
  const auto applyPlace = [](const std::optional<QString>& stored, const QString& def,
                             std::optional<QString>& kept, const auto& apply) {
    try {
      apply(stored.value_or(def));
      return;
    } catch (const EInOutError&) {
      kept = stored;
    }
    try {
      apply(def);
    } catch (const EInOutError&) {
    }
  };
  loading_ = true;
  applyPlace(read(kTargetDrive), TDriveComboBox::DriveOf(home), keptDrive_,
             [this](const QString& root) { DriveComboBox1->setDrive(root); });
  applyPlace(read(kTargetDirectory), home, keptTarget_, [this](const QString& directory) {
    if (!directory.isEmpty()) DirectoryListBox1->setDirectory(directory);
  });
  const std::optional<QString> source = read(kSourceDirectory);
  const QFileInfo sourceInfo(source.value_or(QString()));
  if (source && !source->isEmpty() && !(sourceInfo.isDir() && sourceInfo.isExecutable()))
    keptSource_ = source;
  OpenDialog1.InitialDir = source && !keptSource_ ? *source : DirectoryListBox1->directory();
  chbT1->setChecked(ReadSwitch(ini, kLevelFilterOn));
  chbT2->setChecked(ReadSwitch(ini, kSmartFilterOn));
  SpinEdit1->setValue(ReadNumber(ini, kLevelThreshold));
  SpinEdit2->setValue(ReadNumber(ini, kSmartThreshold));
  chbT3->setChecked(ReadSwitch(ini, kDeclickOn));
  SpinEdit3->setValue(ReadNumber(ini, kDeclickStrength));
  chbT4->setChecked(ReadSwitch(ini, kDecrackleOn));
  SpinEdit4->setValue(ReadNumber(ini, kDecrackleStrength));
  // Also where the text did not change and raised no change event.
  SpinEdit1Change();
  SpinEdit2Change();
  SpinEdit3Change();
  TrackBar4->setPosition(SpinEdit4->value());
  loading_ = false;
}

void TfrmMain::FormClose() {
  // One replace of the file with every key: a save that fails leaves the
  // old file as it was. A value the file cannot hold (a directory whose name
  // has a line break) leaves its key as stored, and the others are saved.
  // A threshold field that is not a number keeps the last number it held.
  const std::vector<TIniFile::Write> writes{
      SwitchWrite(kLevelFilterOn, chbT1->isChecked()),
      SwitchWrite(kSmartFilterOn, chbT2->isChecked()),
      NumberWrite(kLevelThreshold, SpinEdit1->lastNumber()),
      NumberWrite(kSmartThreshold, SpinEdit2->lastNumber()),
      TextWrite(kTargetDrive, keptDrive_.value_or(DriveComboBox1->drive())),
      TextWrite(kTargetDirectory, keptTarget_.value_or(DirectoryListBox1->directory())),
      TextWrite(kSourceDirectory, keptSource_.value_or(OpenDialog1.InitialDir)),
      SwitchWrite(kDeclickOn, chbT3->isChecked()),
      NumberWrite(kDeclickStrength, SpinEdit3->value()),
      SwitchWrite(kDecrackleOn, chbT4->isChecked()),
      NumberWrite(kDecrackleStrength, SpinEdit4->value()),
  };
  try {
    TIniFile(IniPath).WriteValues(writes);
  } catch (...) {
  }
}

// bClose is the window's cancel button. Esc is taken as a key of this
// window, not as a window-wide shortcut: an open drop-down closes itself
// while the shortcut is looked up, and with a window manager the window is
// active again by then, so a shortcut would close the program as well.
// A popup's keys never reach this handler.
void TfrmMain::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Cancel)) {
    bClose->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // Every close saves, at once, also during a run. A run in progress goes
  // on (Close has already asked it to stop; the window's own close has
  // not), and the window closes when the run has returned.
  if (!closeRequested_) FormClose();
  if (runInProgress_) {
    closeRequested_ = true;
    event->ignore();
    return;
  }
  event->accept();
}

int TfrmMain::SelectedIndex() const {
  const int row = lbList->currentRow();
  return row >= 0 && lbList->item(row)->isSelected() ? row : -1;
}

void TfrmMain::bOpenClick() {
  if (!OpenDialog1.Execute(this)) return;
  const QStringList& files = OpenDialog1.Files();
  OpenDialog1.InitialDir = QFileInfo(files.first()).absolutePath();
  keptSource_.reset();
  for (const QString& f : files) {
    auto* item = new QListWidgetItem(f, lbList);
    item->setSizeHint(QSize(0, kListItemHeight));
  }
  if (lbList->count() > 0) lbList->setCurrentRow(0);
}

void TfrmMain::AddFiles(const QStringList& paths) {
  std::vector<std::string> native;
  for (const QString& path : paths) native.push_back(ToNative(path));
  AddFiles(native);
}

void TfrmMain::AddFiles(const std::vector<std::string>& paths) {
  const int before = lbList->count();
  auto add = [&](const std::string& f) {
    const QString text = FromNative(f);
    auto* item = new QListWidgetItem(text, lbList);
    item->setSizeHint(QSize(0, kListItemHeight));
    if (ToNative(text) != f) item->setData(kNativePathRole, QByteArray::fromStdString(f));
  };
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      add(path);
      continue;
    }
    for (const std::string& f : AudioFilesBelow(path)) add(f);
  }
  if (lbList->count() > before) lbList->setCurrentRow(0);
}

void TfrmMain::ListCommandLine(const QStringList& arguments) {
  std::vector<std::string> native;
  for (const QString& argument : arguments) native.push_back(ToNative(argument));
  ListCommandLine(native);
}

void TfrmMain::ListCommandLine(const std::vector<std::string>& arguments) {
  std::vector<std::string> files;
  for (const std::string& argument : arguments)
    files.push_back(std::filesystem::absolute(argument).lexically_normal().string());
  AddFiles(files);
}

std::string TfrmMain::NativePath(int i) const {
  const QListWidgetItem* item = lbList->item(i);
  const QVariant native = item->data(kNativePathRole);
  return native.isValid() ? native.toByteArray().toStdString() : ToNative(item->text());
}

// Files and folders dropped on the source list are added, as long as no
// run has the list.
void TfrmMain::OpenRepairView(int i) {
  const EntryOutcome* outcome = i >= 0 ? OutcomeOf(i) : nullptr;
  if (!outcome ||
      (outcome->kind != EntryOutcome::Repaired && outcome->kind != EntryOutcome::Copied))
    return;
  auto* view = new TRepairView(outcome->nativeSource, outcome->nativeTarget, outcome->repairs,
                               MakeAudio ? MakeAudio() : nullptr, this);
  view->setAttribute(Qt::WA_DeleteOnClose);
  view->show();
  RepairView = view;
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lbList && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && OutcomeOf(SelectedIndex())) {
      OpenRepairView(SelectedIndex());
      return true;
    }
  }
  if (watched == lbList->viewport() && lbList->isEnabled()) {
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (drag->mimeData()->hasUrls()) {
        drag->acceptProposedAction();
        return true;
      }
    } else if (event->type() == QEvent::Drop) {
      auto* drop = static_cast<QDropEvent*>(event);
      QStringList paths;
      for (const QUrl& url : drop->mimeData()->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
      AddFiles(paths);
      drop->acceptProposedAction();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TfrmMain::bRemoveClick() {
  const int i = SelectedIndex();
  if (i >= 0) delete lbList->takeItem(i);
  if (lbList->count() > 0) lbList->setCurrentRow(0);
}

void TfrmMain::bRemoveAllClick() { lbList->clear(); }

void TfrmMain::bAboutClick() {
  if (AboutBox) AboutBox->exec();
}

void TfrmMain::SpinEdit1Change() { TrackBar1->setPosition(SpinEdit1->value()); }
void TfrmMain::SpinEdit2Change() { TrackBar2->setPosition(SpinEdit2->value()); }
void TfrmMain::TrackBar1Change() { SpinEdit1->setValue(TrackBar1->position()); }
void TfrmMain::TrackBar2Change() { SpinEdit2->setValue(TrackBar2->position()); }
void TfrmMain::SpinEdit3Change() { TrackBar3->setPosition(SpinEdit3->value()); }
void TfrmMain::TrackBar3Change() { SpinEdit3->setValue(TrackBar3->position()); }

void TfrmMain::DirectoryListBox1Change() {
  lPath->setText(DirectoryListBox1->directory());
  // The user chose a target: the one stored for an absent disk gives way.
  if (!loading_) {
    keptDrive_.reset();
    keptTarget_.reset();
  }
}

std::array<QWidget*, 19> TfrmMain::ControlGroup() const {
  return {bOpen,     bRemove,   bRemoveAll,        bAbout,         TrackBar1,
          TrackBar2, lbList,    DirectoryListBox1, DriveComboBox1, chbT1,
          chbT2,     SpinEdit1, SpinEdit2,         chbT3,          SpinEdit3,
          TrackBar3, chbT4,     SpinEdit4,         TrackBar4};
}

void TfrmMain::DisableControls() {
  for (QWidget* w : ControlGroup()) w->setEnabled(false);
}

void TfrmMain::EnableControls() {
  for (QWidget* w : ControlGroup()) w->setEnabled(true);
}

void TfrmMain::ProcessWavFile(const std::string& sourcePath, const std::string& targetPath,
                              const RepairSettings& settings, const FileSet& runSources,
                              FileSet& runTargets, QProgressBar* progressBar,
                              EntryOutcome& outcome) {
  TWindowHooks hooks(this, progressBar, FromNative(sourcePath));
  outcome.source = FromNative(sourcePath);
  outcome.target = FromNative(targetPath);
  outcome.nativeSource = sourcePath;
  outcome.nativeTarget = targetPath;
  // The later would replace the earlier's result.
  if (!runTargets.Claim(targetPath)) {
    hooks.Reject(kTargetOfEarlierMessage);
    outcome.kind = EntryOutcome::Rejected;
    outcome.text = tr("rejected: ") + RejectionText(kTargetOfEarlierMessage);
    return;
  }
  const WavOutcome result =
      sonarel::ProcessWavFile(*run_, sourcePath, targetPath, settings, hooks, runSources);
  if (result == WavOutcome::Rejected) {
    outcome.kind = EntryOutcome::Rejected;
    outcome.text = tr("rejected: ") + RejectionText(hooks.rejection);
    return;
  }
  if (result == WavOutcome::Stopped) {
    outcome.kind = EntryOutcome::Stopped;
    outcome.text = tr("stopped");
    return;
  }
  outcome.repairs = std::move(hooks.repairs);
  int64_t changed[4] = {};
  for (const RepairRecord& r : outcome.repairs) changed[r.filter] += r.samples;
  QStringList parts;
  if (settings.declickOn) parts << Counted(run_->declickCounts.clicks, "click", "clicks");
  if (settings.decrackleOn)
    parts << Counted(run_->decrackleCounts.events, "crackle event", "crackle events");
  // On loud music the level and smart filters alter the music itself: say
  // so once they change more than a thousandth of the samples.
  int64_t samples = 0;
  if (settings.levelOn || settings.smartOn) {
    try {
      ByteFile file;
      file.OpenForReading(sourcePath);
      FileSamples all(file);
      samples = all.Frames() * all.Channels();
    } catch (const std::exception&) {
    }
  }
  for (const auto& [on, kind, name] : {std::tuple{settings.smartOn, fkSmart, "smart"},
                                       std::tuple{settings.levelOn, fkLevel, "level"}}) {
    if (!on) continue;
    if (samples > 0 && changed[kind] * 1000 > samples)
      parts << QStringLiteral("%1 changed %2 % of the samples")
                   .arg(QString::fromLatin1(name))
                   .arg(100.0 * double(changed[kind]) / double(samples), 0, 'f', 1);
    else
      parts << QString::fromLatin1(name) + u' ' + Counted(changed[kind], "sample", "samples");
  }
  const bool repairs =
      settings.declickOn || settings.decrackleOn || settings.levelOn || settings.smartOn;
  outcome.kind = repairs ? EntryOutcome::Repaired : EntryOutcome::Copied;
  outcome.text = repairs ? tr("repaired: ") + parts.join(QStringLiteral(", ")) : tr("copied");
}

const TfrmMain::EntryOutcome* TfrmMain::OutcomeOf(int i) const {
  const QListWidgetItem* item = lbList->item(i);
  const auto found = outcomes_.find(item);
  return found == outcomes_.end() ? nullptr : &found->second;
}

void TfrmMain::ClearOutcomes() {
  if (outcomes_.empty() && lSummary->text().isEmpty()) return;
  outcomes_.clear();
  for (int i = 0; i < lbList->count(); ++i) lbList->item(i)->setData(kOutcomeRole, QVariant());
  lSummary->clear();
}

void TfrmMain::ShowSummary() {
  int counts[5] = {};
  for (const auto& [item, outcome] : outcomes_) ++counts[outcome.kind];
  QStringList parts = {tr("%1 repaired").arg(counts[EntryOutcome::Repaired]),
                       tr("%1 rejected").arg(counts[EntryOutcome::Rejected]),
                       tr("%1 failed").arg(counts[EntryOutcome::Failed])};
  if (counts[EntryOutcome::Copied])
    parts.insert(1, tr("%1 copied").arg(counts[EntryOutcome::Copied]));
  if (counts[EntryOutcome::Stopped]) parts << tr("%1 stopped").arg(counts[EntryOutcome::Stopped]);
  lSummary->setText(parts.join(QStringLiteral(", ")));
}

void TfrmMain::bStartClick() {
  if (lbList->count() == 0) return;
  if (bStart->text() != kStart) {
    StopRun();
    return;
  }
  // A slip such as "12,000" would otherwise run as 0, which for the level
  // filter silences every target.
  for (const auto& [on, threshold] : {std::pair{chbT1, SpinEdit1}, std::pair{chbT2, SpinEdit2}}) {
    if (!on->isChecked() || threshold->isNumber()) continue;
    const QString field = on->text().remove(u'&').remove(u':');
    TMessageBox::Show(this, QMessageBox::Warning, kTitle,
                      tr("The %1 threshold \"%2\" is not a whole number.")
                          .arg(field.toLower(), threshold->text()));
    threshold->setFocus();
    return;
  }
  StartRun();
}

void TfrmMain::StartRun() {
  // Start stays disabled while a stopped run finishes, so this cannot
  // happen from a click; the runs share the block buffers and the holds.
  if (runInProgress_) return;
  bStart->setText(kStop);
  DisableControls();
  run_->filters.StopRequested = false;
  // Without a selection (the window never leaves one) the run starts at the top.
  const int first = std::max(SelectedIndex(), 0);
  const int count = lbList->count();
  // Every entry, above the selection too: no target may replace one.
  FileSet runSources, runTargets;
  for (int i = 0; i < count; ++i) runSources.Add(NativePath(i));
  runInProgress_ = true;
  bool stopped = false;
  QString error;
  try {
    for (int i = first; i < count && !stopped; ++i) {
      SourcePath = lbList->item(i)->text();
      const std::string source = NativePath(i);
      lbList->setCurrentRow(i);
      const std::string target = TargetPathFor(source, ToNative(DirectoryListBox1->directory()));
      TargetPath = FromNative(target);
      SetScreenCursor(crAppStart);
      RepairSettings settings{chbT1->isChecked(), SpinEdit1->value(), chbT2->isChecked(),
                              SpinEdit2->value()};
      settings.declickOn = chbT3->isChecked();
      settings.declickStrength = SpinEdit3->value();
      settings.decrackleOn = chbT4->isChecked();
      settings.decrackleStrength = SpinEdit4->value();
      settings.threads = 0;  // every processor
      QListWidgetItem* item = lbList->item(i);
      EntryOutcome& outcome = outcomes_[item];
      outcome = {};
      outcome.source = SourcePath;
      outcome.target = TargetPath;
      try {
        ProcessWavFile(source, target, settings, runSources, runTargets, ProgressBar1, outcome);
      } catch (const EInOutError& e) {
        outcome.kind = EntryOutcome::Failed;
        outcome.text = tr("failed: ") + QString::fromStdString(e.what());
        item->setData(kOutcomeRole, outcome.text);
        ShowSummary();
        throw;
      }
      item->setData(kOutcomeRole, outcome.text);
      ShowSummary();
      ProgressBar1->setValue(0);
      SetScreenCursor(crDefault);
      stopped = run_->filters.StopRequested;
    }
  } catch (const EInOutError& e) {
    error = WithPath(QString::fromStdString(e.what()) + u'.', FromNative(e.Path));
  } catch (const std::exception& e) {
    error = QString::fromStdString(e.what()) + u'.';
  }
  runInProgress_ = false;
  bStart->setEnabled(true);
  if (startHadFocus_) bStart->setFocus();
  startHadFocus_ = false;

  if (!error.isNull()) {
    // Halted: the window keeps its running look, the pointer and the
    // progress stay, until bStart (reading "&Stop") is clicked once.
    TMessageBox::Show(this, QMessageBox::Critical, kTitle, error);
  } else if (!stopped) {
    lbList->setCurrentRow(0);
    bStart->setText(kStart);
    EnableControls();
  }  // else Stop or Close has restored the window already
  if (closeRequested_) close();
}

void TfrmMain::StopRun() {
  bStart->setText(kStart);
  run_->filters.StopRequested = true;
  ProgressBar1->setValue(0);
  SetScreenCursor(crDefault);
  EnableControls();
  // A second run must not begin inside this one: until it has returned,
  // Start cannot be clicked.
  if (runInProgress_) {
    startHadFocus_ = bStart->hasFocus();
    bStart->setEnabled(false);
  }
}

void TfrmMain::bCloseClick() {
  run_->filters.StopRequested = true;
  bStart->setText(kStart);
  ProgressBar1->setValue(0);
  close();
}

}  // namespace sonarel
