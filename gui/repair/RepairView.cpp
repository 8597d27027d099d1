/*
 * Shows the repairs of one run as a list, as ticks on a drawing of the whole source and as a zoom
 * of the selected one, and plays the second around it from either file. Selecting a row makes
 * LoadSelected post a request; LoaderLoop reads both files on its own thread and queues
 * TakeLoaded, which fills the zoom and allows playing. Another thread summarises the source for
 * the overview. Widgets are touched on the GUI thread only: the threads reach them through queued
 * calls, and quit_ and newest_ tell the threads when to give up.
 */
#include "RepairView.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace sonarel {

namespace {

const QColor kSourceColour(200, 60, 40);
const QColor kTargetColour(30, 70, 170);
const QColor kMarkColour(220, 40, 40);
const QColor kSelectedBand(255, 214, 80, 150);

// Lane c of n, stacked down the rectangle.
QRect Lane(const QRect& r, int c, int n) {
  // Both edges come from the full height, so rounding leaves no gap between lanes: a height of 101
  // split in two gives 0 to 50 and 50 to 101. Each lane then loses 2 pixels at its top and bottom.
  const int top = r.top() + r.height() * c / n, bottom = r.top() + r.height() * (c + 1) / n;
  return QRect(r.left(), top, r.width(), bottom - top).adjusted(0, 2, 0, -2);
}

int ToY(const QRect& lane, float v, float scale) {
  const float mid = float(lane.center().y());
  // y grows downwards, so positive samples are subtracted. In a lane 100 high centred on 50, a
  // sample at half the scale lands on 25; one beyond the scale stops at the lane's edge.
  return int(std::lround(mid - std::clamp(v / scale, -1.0f, 1.0f) * float(lane.height()) / 2));
}

// A white plate in a grey frame; what is drawn goes inside the frame.
QRect Plate(QPainter& p, const QRect& whole) {
  const QRect r = whole.adjusted(1, 1, -1, -1);
  p.fillRect(whole, Qt::white);
  p.setPen(QColor(160, 160, 160));
  p.drawRect(r);
  return r;
}

void PaintMessage(QPainter& p, const QRect& r, const QString& text) {
  p.setPen(QColor(90, 90, 90));
  p.drawText(r, Qt::AlignCenter, text);
}

}  // namespace

// ---- the overview

TWaveOverview::TWaveOverview(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(90);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void TWaveOverview::SetRepairs(const std::vector<RepairRecord>* repairs, int64_t frames) {
  // Only the pointer is kept, so the vector must outlive this widget's painting and stay sorted by
  // first frame.
  repairs_ = repairs;
  frames_ = frames;
  update();
}

void TWaveOverview::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = Plate(p, rect());
  const int w = std::max(1, r.width());
  // Multiplies before dividing to keep the precision: frame 441000 of 882000 on 800 pixels lands
  // on 400. With no frames known, everything lands on the left edge.
  auto xOf = [&](int64_t frame) { return r.left() + int(frames_ > 0 ? frame * w / frames_ : 0); };
  if (selected_ >= 0 && repairs_ && selected_ < int(repairs_->size())) {
    const RepairRecord& s = (*repairs_)[size_t(selected_)];
    const int x0 = xOf(s.firstFrame), x1 = xOf(s.firstFrame + s.frames);
    // Three pixels are added on either side, so a repair that falls on the single pixel 100 still
    // gets a band from 97 to 103. It is filled before the wave, which stays visible on top.
    p.fillRect(QRect(x0 - 3, r.top(), std::max(7, x1 - x0 + 7), r.height()), kSelectedBand);
  }
  if (!summary_) {
    PaintMessage(p, r, tr("Reading the file: %1 %").arg(percent_));
  } else if (summary_->buckets > 0) {
    const WaveSummary& s = *summary_;
    for (int c = 0; c < s.channels; ++c) {
      const QRect lane = Lane(r, c, s.channels);
      p.setPen(QColor(225, 225, 225));
      p.drawLine(lane.left(), lane.center().y(), lane.right(), lane.center().y());
      p.setPen(QColor(70, 90, 110));
      for (int x = 0; x < w; ++x) {
        // The buckets this pixel covers, at least one. With 2000 buckets on 800 pixels, pixel 3
        // takes 7, 8 and 9; with fewer buckets than pixels, neighbours repeat a bucket.
        const int b0 = int(int64_t(x) * s.buckets / w);
        const int b1 = std::max(b0 + 1, int(int64_t(x + 1) * s.buckets / w));
        // Starting from 0 makes each column reach the centre line, so the wave is drawn as a
        // filled shape. The summary keeps one channel's buckets after another's.
        float lo = 0, hi = 0;
        for (int b = b0; b < b1 && b < s.buckets; ++b) {
          lo = std::min(lo, s.low[size_t(c) * size_t(s.buckets) + size_t(b)]);
          hi = std::max(hi, s.high[size_t(c) * size_t(s.buckets) + size_t(b)]);
        }
        p.drawLine(r.left() + x, ToY(lane, hi, 1), r.left() + x, ToY(lane, lo, 1));
      }
    }
  }
  if (!repairs_) return;
  // A tick per repair along the top and bottom edges; a pixel is drawn once
  // however many repairs share it.
  p.setPen(kMarkColour);
  // Comparing with the previous pixel alone is enough because the repairs are sorted by first
  // frame.
  int last = -1;
  for (const RepairRecord& rec : *repairs_) {
    const int x = xOf(rec.firstFrame);
    if (x == last) continue;
    last = x;
    p.drawLine(x, r.top(), x, r.top() + 7);
    p.drawLine(x, r.bottom() - 7, x, r.bottom());
  }
  if (selected_ >= 0 && selected_ < int(repairs_->size())) {
    const int x = xOf((*repairs_)[size_t(selected_)].firstFrame);
    p.setPen(QPen(kMarkColour, 2));
    p.drawLine(x, r.top(), x, r.bottom());
  }
}

void TWaveOverview::mousePressEvent(QMouseEvent* event) {
  if (frames_ <= 0 || event->button() != Qt::LeftButton) return;
  // The inverse of the painting's xOf: the plate is inset by 1 pixel on each side. In a widget 802
  // wide, a click at 401 gives the middle frame. A click on the right edge can give frames_
  // itself, one past the last frame, which the view's search for the nearest repair accepts.
  const int w = std::max(1, width() - 2);
  emit FrameClicked(int64_t(std::clamp(event->position().x() - 1, 0.0, double(w))) * frames_ / w);
}

// ---- the zoom

TRepairZoom::TRepairZoom(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(140);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// Both vectors must hold the same number of samples, since paintEvent reads them with one index;
// TakeLoaded cuts them to the same length first.
void TRepairZoom::Show(int64_t firstFrame, int channels, std::vector<float> source,
                       std::vector<float> target, const RepairRecord& repair) {
  first_ = firstFrame;
  channels_ = channels;
  source_ = std::move(source);
  target_ = std::move(target);
  repair_ = repair;
  update();
}

void TRepairZoom::Clear() {
  source_.clear();
  target_.clear();
  channels_ = 0;
  update();
}

void TRepairZoom::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = Plate(p, rect());
  const int64_t n = Frames();
  if (n <= 0) {
    PaintMessage(p, r, tr("No repair selected"));
    return;
  }
  // Scaling by w over n - 1 puts the first frame on the left edge and the last on the right one:
  // of 101 frames on a w of 500, frame 100 lands on 500. A single frame divides by 1 instead of 0.
  const int w = std::max(1, r.width() - 1);
  auto xOf = [&](int64_t frame) {
    return r.left() + int((frame - first_) * w / std::max<int64_t>(1, n - 1));
  };
  // The repaired frames' band, wide enough to find when they are few.
  const int x0 = xOf(repair_.firstFrame), x1 = xOf(repair_.firstFrame + repair_.frames - 1);
  // The band is laid around the middle of the repair: a single frame at x 100 gets 7 pixels
  // starting at 96.
  const int band = std::max(7, x1 - x0 + 1);
  p.fillRect(QRect((x0 + x1 - band) / 2, r.top(), band, r.height()), QColor(255, 228, 150));
  p.setRenderHint(QPainter::Antialiasing);
  for (int c = 0; c < channels_; ++c) {
    const QRect lane = Lane(r, c, channels_);
    // Each lane on its own scale: the loudest sample of either file fills it.
    float scale = 1e-4f;
    // The small starting value keeps ToY from dividing by 0 in a silent lane.
    for (int64_t i = 0; i < n; ++i) {
      const size_t k = size_t(i) * size_t(channels_) + size_t(c);
      scale = std::max({scale, std::abs(source_[k]), std::abs(target_[k])});
    }
    p.setPen(QColor(225, 225, 225));
    p.drawLine(lane.left(), lane.center().y(), lane.right(), lane.center().y());
    // The target is drawn second, so it covers the source where they agree and the source's colour
    // shows mainly where the repair changed something.
    for (const auto* samples : {&source_, &target_}) {
      p.setPen(QPen(samples == &source_ ? kSourceColour : kTargetColour, 1.2));
      QPolygon line;
      line.reserve(int(std::min<int64_t>(n, 2 * w + 2)));
      // More frames than pixels: each pixel's lowest and highest.
      const int64_t step = std::max<int64_t>(1, n / w);
      // Each group gives two points at one x, high then low, which the polyline joins into a
      // vertical stroke. 4410 frames on a w of 700 make a step of 6 and 735 groups, so some groups
      // share a pixel. With a step of 1 each frame is a single point.
      for (int64_t i = 0; i < n; i += step) {
        float lo = (*samples)[size_t(i) * size_t(channels_) + size_t(c)], hi = lo;
        for (int64_t j = i + 1; j < std::min(n, i + step); ++j) {
          const float v = (*samples)[size_t(j) * size_t(channels_) + size_t(c)];
          lo = std::min(lo, v), hi = std::max(hi, v);
        }
        line << QPoint(xOf(first_ + i), ToY(lane, hi, scale));
        if (step > 1) line << QPoint(xOf(first_ + i), ToY(lane, lo, scale));
      }
      p.drawPolyline(line);
    }
    p.setPen(QColor(90, 90, 90));
    p.drawText(lane.adjusted(4, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop,
               tr("Channel %1").arg(c + 1));
  }
  p.setRenderHint(QPainter::Antialiasing, false);
  const QString legend[2] = {tr("before (source)"), tr("after (target)")};
  int x = r.right() - 4;
  // Laid out from the right edge leftwards, so the last text comes first and each is placed by its
  // measured width, whatever the translation.
  for (int i = 1; i >= 0; --i) {
    const int tw = p.fontMetrics().horizontalAdvance(legend[i]);
    x -= tw;
    p.setPen(i == 0 ? kSourceColour : kTargetColour);
    p.drawText(QPoint(x, r.top() + p.fontMetrics().ascent() + 3), legend[i]);
    x -= 14;
  }
}

// ---- the view

QString TRepairView::TimeText(int64_t frame, uint32_t rate) {
  // A rate of 0 means there is no time to compute, so the bare frame number is shown. Otherwise
  // frame 3000000 at 44100 is 68027 ms, cut rather than rounded, and gives 1:08.027; the hours
  // appear only when there are some.
  if (rate == 0) return QString::number(frame);
  const int64_t ms = frame * 1000 / rate;
  const int64_t s = ms / 1000, m = s / 60, h = m / 60;
  const QString tail = QStringLiteral("%1.%2")
                           .arg(s % 60, 2, 10, QLatin1Char('0'))
                           .arg(ms % 1000, 3, 10, QLatin1Char('0'));
  if (h > 0) return QStringLiteral("%1:%2:").arg(h).arg(m % 60, 2, 10, QLatin1Char('0')) + tail;
  return QStringLiteral("%1:").arg(m) + tail;
}

QString TRepairView::ChannelsText(uint32_t mask) {
  QStringList names;
  // Bit c stands for channel c + 1, so a mask of 5 gives 1+3.
  for (int c = 0; c < 32; ++c)
    if (mask & (1u << c)) names << QString::number(c + 1);
  return names.join(QLatin1Char('+'));
}

QString TRepairView::FilterText(TFilterKind kind) {
  // Declick is returned after the switch, so a value without a case of its own gets that name too.
  switch (kind) {
    case fkLevel:
      return tr("Level");
    case fkSmart:
      return tr("Smart");
    case fkDecrackle:
      return tr("Crackle");
    case fkDeclick:
      break;
  }
  return tr("Declick");
}

// Converts the names to the bytes the file system uses; the other constructor decodes them again
// only for display.
TRepairView::TRepairView(const QString& source, const QString& target,
                         std::vector<RepairRecord> repairs, std::unique_ptr<AudioOut> audio,
                         QWidget* parent)
    : TRepairView(QFile::encodeName(source).toStdString(), QFile::encodeName(target).toStdString(),
                  std::move(repairs), std::move(audio), parent) {}

// A null audio selects the system's default output. The threads start last, because they post to
// the widgets and rely on the paths, and the loader on the format, set up before them.
TRepairView::TRepairView(const std::string& source, const std::string& target,
                         std::vector<RepairRecord> repairs, std::unique_ptr<AudioOut> audio,
                         QWidget* parent)
    : QWidget(parent, Qt::Window),
      sourcePath_(source),
      targetPath_(target),
      repairs_(std::move(repairs)),
      audio_(audio ? std::move(audio) : MakeDeviceAudioOut()) {
  // Must come before the overview and the list are filled: the ticks, the search for a clicked
  // frame and the match between row number and index in repairs_ all depend on this order. Repairs
  // with the same first frame keep the order they came in.
  std::stable_sort(
      repairs_.begin(), repairs_.end(),
      [](const RepairRecord& a, const RepairRecord& b) { return a.firstFrame < b.firstFrame; });
  const QString sourceName = QFile::decodeName(source.c_str()),
                targetName = QFile::decodeName(target.c_str());
  setWindowTitle(tr("Repairs in %1").arg(QFileInfo(sourceName).fileName()));
  resize(820, 640);

  Files = new QLabel(this);
  Files->setTextInteractionFlags(Qt::TextSelectableByMouse);
  Overview = new TWaveOverview(this);
  RepairList = new QTreeWidget(this);
  RepairList->setRootIsDecorated(false);
  RepairList->setUniformRowHeights(true);
  RepairList->setAllColumnsShowFocus(true);
  RepairList->setHeaderLabels(
      {tr("Time"), tr("Channels"), tr("Samples"), tr("Filter"), tr("Largest change")});
  Zoom = new TRepairZoom(this);
  bBefore = new QPushButton(tr("Before (B)"), this);
  bAfter = new QPushButton(tr("After (A)"), this);
  bStop = new QPushButton(tr("Stop (Space)"), this);
  // The list keeps the keyboard: the arrow keys always step through it.
  for (QPushButton* b : {bBefore, bAfter, bStop}) b->setFocusPolicy(Qt::NoFocus);
  Progress = new QProgressBar(this);
  Progress->setRange(0, 100);
  Status = new QLabel(this);

  auto* split = new QSplitter(Qt::Vertical, this);
  split->addWidget(RepairList);
  split->addWidget(Zoom);
  split->setStretchFactor(0, 2);
  split->setStretchFactor(1, 3);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(bBefore);
  buttons->addWidget(bAfter);
  buttons->addWidget(bStop);
  buttons->addStretch();
  buttons->addWidget(Progress);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Files);
  layout->addWidget(Overview);
  layout->addWidget(split, 1);
  layout->addLayout(buttons);
  layout->addWidget(Status);

  connect(bBefore, &QPushButton::clicked, this, [this] { Play(Side::Before); });
  connect(bAfter, &QPushButton::clicked, this, [this] { Play(Side::After); });
  connect(bStop, &QPushButton::clicked, this, [this] { Stop(); });
  auto key = [this](QKeySequence k, auto fn) {
    connect(new QShortcut(k, this), &QShortcut::activated, this, fn);
  };
  // The keys go through click(), which does nothing on a disabled button, so they obey
  // UpdateButtons as the mouse does.
  key(Qt::Key_B, [this] { bBefore->click(); });
  key(Qt::Key_A, [this] { bAfter->click(); });
  key(Qt::Key_Space, [this] {
    if (playing_ != Side::None)
      Stop();
    else
      bBefore->click();
  });
  key(Qt::Key_Escape, [this] { close(); });

  // The format from both headers, at once; the samples on the threads.
  try {
    ByteFile sf, tf;
    sf.OpenForReading(sourcePath_);
    FileSamples s(sf);
    tf.OpenForReading(targetPath_);
    FileSamples t(tf);
    // Taken before the comparison below, so a target of another format still leaves a rate for the
    // list's times.
    channels_ = s.Channels();
    rate_ = s.SampleRate();
    frames_ = s.Frames();
    // Both files are read at the same frame positions and cut with one channel count, so these
    // must agree. The lengths may differ; TakeLoaded handles a shorter target.
    if (t.Channels() != channels_ || t.SampleRate() != rate_)
      throw EBadFile(targetPath_, "its format differs from the source's (" + s.Description() + ")");
    Files->setText(
        tr("%1\n%2 — %3").arg(sourceName, targetName, QString::fromStdString(s.Description())));
    // Set last, so anything thrown above skips it; the list is then still filled, but neither
    // thread is started and nothing is loaded.
    readable_ = true;
  } catch (...) {
    Files->setText(sourceName + "\n" + targetName);
    ShowError(QString::fromStdString(ReadError(std::current_exception())));
  }

  Overview->SetRepairs(&repairs_, frames_);
  for (const RepairRecord& r : repairs_) {
    auto* item =
        new QTreeWidgetItem(RepairList, {TimeText(r.firstFrame, rate_), ChannelsText(r.channels),
                                         QString::number(r.frames), FilterText(r.filter),
                                         QString::number(double(r.largest), 'f', 0)});
    item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    item->setTextAlignment(4, Qt::AlignRight | Qt::AlignVCenter);
  }
  RepairList->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  RepairList->header()->setStretchLastSection(false);
  // Skipped after a failure so that the error stays in the status line.
  if (readable_)
    Status->setText(repairs_.size() == 1 ? tr("1 repair") : tr("%1 repairs").arg(repairs_.size()));
  // Connected before the first Select below, whose change of row starts the first load.
  connect(RepairList, &QTreeWidget::currentItemChanged, this, [this] {
    Overview->SetSelected(Selected());
    LoadSelected();
  });
  connect(Overview, &TWaveOverview::FrameClicked, this, [this](int64_t frame) {
    if (repairs_.empty()) return;
    // Finds the nearest repair. With repairs at 100 and 200, a click at 140 first finds 200, then
    // steps back because 40 is less than 60; at 150 the tie keeps 200. Past the last repair it
    // steps back from the end, which the empty test above allows.
    auto it = std::lower_bound(repairs_.begin(), repairs_.end(), frame,
                               [](const RepairRecord& r, int64_t f) { return r.firstFrame < f; });
    if (it == repairs_.end() ||
        (it != repairs_.begin() && frame - std::prev(it)->firstFrame < it->firstFrame - frame))
      --it;
    Select(int(it - repairs_.begin()));
  });
  UpdateButtons();
  RepairList->setFocus();
  if (!readable_) return;

  summaryThread_ = std::thread([this] {
    int shown = -1;
    std::optional<WaveSummary> s;
    std::string error;
    try {
      s = Summarize(sourcePath_, kSummaryBuckets, [&](double done) {
        const int percent = int(done * 100);
        // Posts only when the whole percentage changes, so the GUI thread is not flooded with
        // events.
        if (percent != shown) {
          shown = percent;
          QMetaObject::invokeMethod(
              this,
              [this, percent] { Overview->SetProgress(percent), Progress->setValue(percent); },
              Qt::QueuedConnection);
        }
        return !quit_;
      });
    } catch (...) {
      error = ReadError(std::current_exception());
    }
    // The view is being destroyed, and its destructor is waiting for this thread, so there is
    // nobody to hand a result to.
    if (quit_) return;
    QMetaObject::invokeMethod(
        this,
        [this, s = std::move(s), error]() mutable {
          Progress->hide();
          if (!error.empty()) return ShowError(QString::fromStdString(error));
          // The summary is stored on the GUI thread and the overview gets a pointer to it, so
          // summary_ must not be replaced or cleared while the overview may paint.
          summary_ = std::move(s);
          Overview->SetSummary(&*summary_);
          emit SummaryReady();
        },
        Qt::QueuedConnection);
  });
  loaderThread_ = std::thread([this] { LoaderLoop(); });
  if (!repairs_.empty()) Select(0);
}

TRepairView::~TRepairView() {
  audio_->stop();
  // Set before the threads are woken and joined: the summary stops at its next progress call, the
  // loader at its next stale test or wait.
  quit_ = true;
  {
    // Taking the mutex makes sure the loader is either already waiting or has yet to test quit_;
    // without it the wake-up could fall between its test and its wait and be lost, and the join
    // would hang.
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  }
  // Both threads use this object's members, so they must end before those are destroyed. They are
  // not joinable when the files could not be read.
  if (summaryThread_.joinable()) summaryThread_.join();
  if (loaderThread_.joinable()) loaderThread_.join();
}

int TRepairView::Selected() const {
  QTreeWidgetItem* item = RepairList->currentItem();
  return item ? RepairList->indexOfTopLevelItem(item) : -1;
}

void TRepairView::Select(int index) {
  if (index < 0 || index >= RepairList->topLevelItemCount()) return;
  // Changing the current row triggers the connected handler, which updates the overview and loads
  // the samples. Selecting the row that is already current only scrolls to it.
  RepairList->setCurrentItem(RepairList->topLevelItem(index));
  RepairList->scrollToItem(RepairList->currentItem());
}

void TRepairView::ShowError(const QString& text) {
  Status->setText(text);
  Status->setStyleSheet(QStringLiteral("color: #b00000"));
}

void TRepairView::LoadSelected() {
  const int index = Selected();
  // Cleared first, so the previous repair's samples cannot be started for the new one. Sound
  // already playing goes on until TakeLoaded replaces it.
  loaded_ = false;
  UpdateButtons();
  if (index < 0 || !readable_) return Zoom->Clear();
  const RepairRecord& r = repairs_[size_t(index)];
  const int64_t margin = std::llround(kZoomMarginSeconds * rate_);
  // A long run (the level filter's) shows its first second.
  const int64_t zoomFirst = r.firstFrame - margin;
  const int64_t zoomEnd = r.firstFrame + std::min<int64_t>(r.frames, rate_) + margin;
  // One second around the middle of the repair, moved to stay within the file. At 44100, a repair
  // of 100 frames at 441000 has its centre at 441050 and plays 419000 to 463100. A file shorter
  // than a second plays whole.
  const int64_t centre = r.firstFrame + r.frames / 2;
  playFirst_ = std::clamp<int64_t>(centre - rate_ / 2, 0, std::max<int64_t>(0, frames_ - rate_));
  playFrames_ = std::min<int64_t>(rate_, frames_ - playFirst_);
  // One read covers both the zoom's range and the second to play, cut to the file.
  const int64_t first = std::max<int64_t>(0, std::min(zoomFirst, playFirst_));
  const int64_t end = std::min(frames_, std::max(zoomEnd, playFirst_ + playFrames_));
  std::lock_guard lock(mutex_);
  // Raising newest_ makes a read in progress stale. There is a single slot, so a request not yet
  // taken is overwritten, and stepping quickly through the list loads only the last row reached.
  request_ = Request{++newest_, first, end - first};
  wake_.notify_all();
}

void TRepairView::LoaderLoop() {
  FrameReader source(sourcePath_), target(targetPath_);
  for (;;) {
    Request job;
    {
      std::unique_lock lock(mutex_);
      // The condition also catches a request posted before the wait began, and ignores wake-ups
      // without cause.
      wake_.wait(lock, [this] { return quit_ || request_; });
      if (quit_) return;
      job = *request_;
      request_.reset();
    }
    Loaded out{job.id, job.first, {}, {}, {}};
    // Tested during the reads, so that a long one ends early; a read that returns false drops the
    // job without a message.
    auto stale = [&] { return quit_ || newest_ != job.id; };
    try {
      if (!source.Read(job.first, job.count, out.source, stale) ||
          !target.Read(job.first, job.count, out.target, stale))
        continue;
    } catch (...) {
      out.error = ReadError(std::current_exception());
    }
    // Errors travel the same way as samples, with the job's id, so TakeLoaded can ignore those of
    // an older selection.
    QMetaObject::invokeMethod(
        this, [this, out = std::move(out)]() mutable { TakeLoaded(std::move(out)); },
        Qt::QueuedConnection);
  }
}

void TRepairView::TakeLoaded(Loaded loaded) {
  // Checked again here, because the selection may have changed while this call waited in the event
  // queue.
  if (loaded.id != newest_) return;
  if (!loaded.error.empty()) return ShowError(QString::fromStdString(loaded.error));
  const int index = Selected();
  if (index < 0) return;
  const RepairRecord& r = repairs_[size_t(index)];
  const size_t ch = size_t(channels_);
  // Both files as long as the shorter (a target cut short shows as far as it goes).
  const size_t n = std::min(loaded.source.size(), loaded.target.size()) / ch;
  loaded.source.resize(n * ch);
  loaded.target.resize(n * ch);
  loadFirst_ = loaded.first;
  loadedSource_ = std::move(loaded.source);
  loadedTarget_ = std::move(loaded.target);
  const int64_t margin = std::llround(kZoomMarginSeconds * rate_);
  // The loaded range may be wider than the zoom's because of the second to play, so the zoom's
  // part, computed as in LoadSelected, is cut out of it.
  const int64_t zf = std::max(loadFirst_, r.firstFrame - margin);
  const int64_t ze = std::min<int64_t>(loadFirst_ + int64_t(n),
                                       r.firstFrame + std::min<int64_t>(r.frames, rate_) + margin);
  const int64_t zn = std::max<int64_t>(0, ze - zf);
  auto slice = [&](const std::vector<float>& v) {
    const auto from = v.begin() + (zf - loadFirst_) * int64_t(ch);
    return std::vector<float>(from, from + zn * int64_t(ch));
  };
  std::vector<float> zs = slice(loadedSource_), zt = slice(loadedTarget_);
  Zoom->Show(zf, channels_, std::move(zs), std::move(zt), r);
  // Shortens the second to what both files hold: from 419000 with data up to 440000, 21000 frames
  // remain. At 0 UpdateButtons disables playing, so this must come before it.
  playFrames_ = std::clamp<int64_t>(loadFirst_ + int64_t(n) - playFirst_, 0, playFrames_);
  loaded_ = true;
  UpdateButtons();
  // Playing goes on with the newly selected repair, on the same side.
  if (playing_ != Side::None) Play(playing_);
  emit SelectionLoaded();
}

void TRepairView::UpdateButtons() {
  QString why;
  if (!audio_->available())
    why = audio_->Reason();
  else if (!readable_)
    why = tr("The files cannot be read.");
  else if (Selected() < 0)
    why = tr("No repair is selected.");
  // While samples are loading, why is empty but can is false: the buttons are disabled and keep
  // their usual tips.
  const bool can = why.isEmpty() && loaded_ && playFrames_ > 0;
  for (QPushButton* b : {bBefore, bAfter}) {
    b->setEnabled(can);
    b->setToolTip(why);
  }
  bBefore->setToolTip(why.isEmpty() ? tr("Plays the second around the repair from the source, over "
                                         "and over (B)")
                                    : why);
  bAfter->setToolTip(why.isEmpty() ? tr("Plays the same second from the target, over and over (A)")
                                   : why);
  // Depends on playing_ alone, so sound can be stopped even while the next repair is loading.
  bStop->setEnabled(playing_ != Side::None);
  bStop->setToolTip(audio_->available() ? tr("Stops playing (Space)") : audio_->Reason());
}

void TRepairView::Play(Side side) {
  // Tested here as well as in UpdateButtons, because TakeLoaded calls this without a button.
  if (!loaded_ || playFrames_ <= 0 || !audio_->available()) return;
  const std::vector<float>& from = side == Side::Before ? loadedSource_ : loadedTarget_;
  const size_t ch = size_t(channels_);
  // The offset is in samples, not frames: 1000 stereo frames are 2000 floats. It is not negative,
  // since LoadSelected never starts the read after playFirst_.
  const auto* start =
      reinterpret_cast<const char*>(from.data() + size_t(playFirst_ - loadFirst_) * ch);
  QAudioFormat format;
  format.setSampleFormat(QAudioFormat::Float);
  format.setChannelCount(channels_);
  format.setSampleRate(int(rate_));
  // This QByteArray constructor copies the bytes, so the loaded vectors can be replaced while the
  // sound plays.
  audio_->start(QByteArray(start, qsizetype(size_t(playFrames_) * ch * sizeof(float))), format,
                true);
  playing_ = side;
  UpdateButtons();
}

void TRepairView::Stop() {
  audio_->stop();
  // Cleared so that the next TakeLoaded does not start playing again.
  playing_ = Side::None;
  UpdateButtons();
}

void TRepairView::closeEvent(QCloseEvent* event) {
  // Closing a window normally only hides it, so the sound cannot be left for the destructor to
  // stop.
  Stop();
  QWidget::closeEvent(event);
}

}  // namespace sonarel
