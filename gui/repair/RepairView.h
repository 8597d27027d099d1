// The repair view: one processed file's repairs in a window of its own.
// The whole file as an overview with every repair marked, the list of
// repairs (the arrow keys step through it), the selected repair zoomed
// with the source and the target overlaid per channel, and the second
// around it played before (source) and after (target), looped until
// stopped. The overview is drawn from a summary read once on a thread of
// the view's; the frames around the selected repair are read on another,
// so a long file leaves the window answering.
#pragma once

#include <QByteArray>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AudioOut.h"
#include "RepairLog.h"
#include "WaveSummary.h"

namespace sonarel {

// The whole file, one lane per channel, with the repairs marked and the
// selected one shown in its band. A click asks for the repair nearest.
class TWaveOverview : public QWidget {
  Q_OBJECT

 public:
  explicit TWaveOverview(QWidget* parent = nullptr);
  void SetSummary(const WaveSummary* summary) { summary_ = summary, update(); }
  void SetRepairs(const std::vector<RepairRecord>* repairs, int64_t frames);
  void SetSelected(int index) { selected_ = index, update(); }
  void SetProgress(int percent) { percent_ = percent, update(); }
  int Selected() const { return selected_; }
  QSize sizeHint() const override { return {760, 150}; }

 signals:
  void FrameClicked(int64_t frame);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  const WaveSummary* summary_ = nullptr;
  const std::vector<RepairRecord>* repairs_ = nullptr;
  int64_t frames_ = 0;
  int selected_ = -1;
  int percent_ = 0;
};

// The frames around one repair, source and target overlaid, per channel.
class TRepairZoom : public QWidget {
 public:
  explicit TRepairZoom(QWidget* parent = nullptr);
  // source and target hold frames from firstFrame, interleaved.
  void Show(int64_t firstFrame, int channels, std::vector<float> source, std::vector<float> target,
            const RepairRecord& repair);
  void Clear();

  int64_t FirstFrame() const { return first_; }
  int64_t Frames() const { return channels_ > 0 ? int64_t(source_.size()) / channels_ : 0; }
  const std::vector<float>& Source() const { return source_; }
  const std::vector<float>& Target() const { return target_; }
  QSize sizeHint() const override { return {760, 260}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int64_t first_ = 0;
  int channels_ = 0;
  std::vector<float> source_, target_;
  RepairRecord repair_;
};

class TRepairView : public QWidget {
  Q_OBJECT

 public:
  // source and target: the file before and after its run; repairs: what
  // the run's filters changed, in any order. audio null: the system's
  // default output. A top-level window: the caller shows it, usually with
  // Qt::WA_DeleteOnClose set.
  TRepairView(const QString& source, const QString& target, std::vector<RepairRecord> repairs,
              std::unique_ptr<AudioOut> audio = nullptr, QWidget* parent = nullptr);
  // The paths in the system's bytes, which need not be UTF-8.
  TRepairView(const std::string& source, const std::string& target,
              std::vector<RepairRecord> repairs, std::unique_ptr<AudioOut> audio = nullptr,
              QWidget* parent = nullptr);
  ~TRepairView() override;

  static constexpr int kSummaryBuckets = 4096;
  static constexpr double kZoomMarginSeconds = 0.020;

  TWaveOverview* Overview;
  QTreeWidget* RepairList;
  TRepairZoom* Zoom;
  QPushButton* bBefore;
  QPushButton* bAfter;
  QPushButton* bStop;
  QProgressBar* Progress;
  QLabel* Files;
  QLabel* Status;

  // By first frame, as listed.
  const std::vector<RepairRecord>& Repairs() const { return repairs_; }
  int Selected() const;
  void Select(int index);
  // The summary, once read.
  const WaveSummary* Summary() const { return summary_ ? &*summary_ : nullptr; }
  uint32_t SampleRate() const { return rate_; }

  enum class Side { None, Before, After };
  Side Playing() const { return playing_; }
  // The frames played for the selected repair: the second around it.
  int64_t PlayFirstFrame() const { return playFirst_; }
  int64_t PlayFrames() const { return playFrames_; }

  // "1:02.345" (minutes, seconds), "1:02:03.456" from an hour.
  static QString TimeText(int64_t frame, uint32_t rate);
  // "1", "1+2", ...: channel c+1 for bit c.
  static QString ChannelsText(uint32_t mask);
  static QString FilterText(TFilterKind kind);

 signals:
  void SummaryReady();
  // The zoom and the second to play of the selected repair are read.
  void SelectionLoaded();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Loaded {
    uint64_t id;
    int64_t first;
    std::vector<float> source, target;
    std::string error;
  };
  void Play(Side side);
  void Stop();
  void UpdateButtons();
  void LoadSelected();
  void TakeLoaded(Loaded loaded);
  void LoaderLoop();
  void ShowError(const QString& text);

  std::string sourcePath_, targetPath_;
  std::vector<RepairRecord> repairs_;
  std::unique_ptr<AudioOut> audio_;
  int channels_ = 0;
  uint32_t rate_ = 0;
  int64_t frames_ = 0;
  bool readable_ = false;
  std::optional<WaveSummary> summary_;

  // The selected repair's frames from loadFirst_ (both files), and the
  // part of them that plays.
  int64_t loadFirst_ = 0;
  std::vector<float> loadedSource_, loadedTarget_;
  int64_t playFirst_ = 0, playFrames_ = 0;
  bool loaded_ = false;
  Side playing_ = Side::None;

  std::atomic<bool> quit_{false};
  std::thread summaryThread_;
  // The loader takes the newest request; one it is reading gives way to a newer.
  std::thread loaderThread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  struct Request {
    uint64_t id;
    int64_t first, count;
  };
  std::optional<Request> request_;
  std::atomic<uint64_t> newest_{0};
};

}  // namespace sonarel
