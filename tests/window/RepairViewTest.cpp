// The repair view on a source with clicks at known frames and a target with
// them taken out: the list, the arrow keys, the zoom's frames from both
// files, and what the play buttons hand to the audio output.
#include <QSignalSpy>
#include <QTest>
#include <cstring>
#include <gtest/gtest.h>

#include "TestFiles.h"
#include "repair/RepairView.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

// Both fixture files run at this rate, so frame 12000 lies at 1.5 s and the 24000 frames last 3 s.
// The expected times, zoom ranges and play ranges below all follow from it.
constexpr uint32_t kRate = 8000;
constexpr int64_t kFrames = 3 * kRate;
constexpr int64_t kMargin = kRate / 50;  // 20 ms

// Keeps what the view plays instead of playing it.
class FakeAudio : public AudioOut {
 public:
  // Open() sets this before the view is constructed, so the view meets the missing device from its
  // first question on.
  bool device = true;
  struct Start {
    QByteArray buffer;
    QAudioFormat format;
    bool loop;
  };
  std::vector<Start> starts;
  int stops = 0;

  bool available() const override { return device; }
  QString Reason() const override { return device ? QString() : "No audio output device here."; }
  void start(const QByteArray& buffer, const QAudioFormat& format, bool loop) override {
    starts.push_back({buffer, format, loop});
  }
  void stop() override { ++stops; }
};

// Builds a source with three clicks and a target without them, plus the records that describe the
// clicks. Open() puts a view on the two files, and WaitLoaded() has to follow it, or a change of
// selection, before a test reads the frames.
class RepairViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clean = Tones(size_t(kFrames), 7);
    dirty = clean;
    // Given out of order: the view lists them by time.
    for (const RepairRecord& r : std::vector<RepairRecord>{
             {fkDeclick, 12000, 25, 3, 0}, {fkDeclick, 100, 9, 3, 0}, {fkSmart, 20500, 4, 2, 0}}) {
      // The channels field is a bit mask: 3 is both channels, 2 the second one alone.
      if (r.channels == 3) {
        AddClick(dirty, size_t(r.firstFrame), int(r.frames), 9000);
      } else {
        // Samples are interleaved, so frame f has its second channel at 2 * f + 1. The first
        // channel stays equal to the clean one.
        for (int64_t i = 0; i < r.frames; ++i) dirty[size_t(2 * (r.firstFrame + i) + 1)] += 7000;
      }
      repairs.push_back(r);
    }
    WavLayout wav;
    wav.sampleRate = kRate;
    wav.samples = Samples(dirty);
    source = scratch.File("side-a.wav");
    WriteFile(source, MakeWav(wav));
    wav.samples = Samples(clean);
    target = scratch.File("side-aI.wav");
    WriteFile(target, MakeWav(wav));
  }

  TRepairView& Open(bool device = true) {
    auto out = std::make_unique<FakeAudio>();
    out->device = device;
    // The view takes ownership of the output. This plain pointer is good only as long as that view
    // lives.
    audio = out.get();
    view = std::make_unique<TRepairView>(QString::fromStdString(source),
                                         QString::fromStdString(target), repairs, std::move(out));
    // Attached before the event loop runs again, so that a load finishing while the window is
    // being activated is recorded too.
    loaded = std::make_unique<QSignalSpy>(view.get(), &TRepairView::SelectionLoaded);
    view->show();
    view->activateWindow();
    // An ASSERT would not compile here, since it returns without a value and this function returns
    // a reference.
    EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
    return *view;
  }
  // Until the selected repair's frames are read.
  void WaitLoaded() {
    // The signal may have come already, during Open() or a key click. Waiting then would be for a
    // second one that never arrives, and would time out.
    if (loaded->isEmpty()) {
      ASSERT_TRUE(loaded->wait(20000));
    }
    // Forgets this load, so that the next call waits for the next selection's.
    loaded->clear();
  }
  static float At(const std::vector<int16_t>& s, int64_t frame, int c) {
    // Dividing a 16-bit sample by 32768 is exact in a float, which is why the tests can compare
    // with equality rather than a tolerance.
    return float(s[size_t(2 * frame + c)]) / 32768;
  }
  // Interleaved floats of 2 channels against the fixture's samples.
  static void ExpectFrames(const float* got, int64_t first, int64_t count,
                           const std::vector<int16_t>& want) {
    for (int64_t i = 0; i < count; ++i)
      for (int c = 0; c < 2; ++c)
        ASSERT_EQ(got[2 * i + c], At(want, first + i, c)) << "frame " << first + i;
  }

  // Members are destroyed in reverse order: the spy, then the view, and the directory with the
  // files last, after the view that reads them.
  ScratchDir scratch;
  std::vector<int16_t> clean, dirty;
  std::vector<RepairRecord> repairs;
  std::string source, target;
  FakeAudio* audio = nullptr;
  std::unique_ptr<TRepairView> view;
  std::unique_ptr<QSignalSpy> loaded;
};

TEST_F(RepairViewTest, ListsTheRepairsByTimeAndSummarizesTheFile) {
  TRepairView& v = Open();
  QSignalSpy ready(&v, &TRepairView::SummaryReady);
  ASSERT_EQ(v.RepairList->topLevelItemCount(), 3);
  // Start times are frame / 8000: 100 gives 0.0125 s, shown as 0:00.012, and 20500 gives 2.5625 s,
  // shown as 0:02.562. The record given second comes first here.
  const QStringList rows[] = {{"0:00.012", "1+2", "9", "Declick"},
                              {"0:01.500", "1+2", "25", "Declick"},
                              {"0:02.562", "2", "4", "Smart"}};
  for (int i = 0; i < 3; ++i)
    for (int col = 0; col < 4; ++col)
      EXPECT_EQ(v.RepairList->topLevelItem(i)->text(col).toStdString(), rows[i][col].toStdString());
  EXPECT_EQ(v.Selected(), 0);
  EXPECT_EQ(v.Overview->Selected(), 0);
  EXPECT_TRUE(v.Status->text().contains("3 repairs"));

  // The summary can be finished before the spy exists, and waiting for a signal already sent would
  // fail.
  if (!v.Summary()) {
    ASSERT_TRUE(ready.wait(20000));
  }
  const WaveSummary& s = *v.Summary();
  EXPECT_EQ(s.frames, kFrames);
  EXPECT_EQ(s.channels, 2);
  EXPECT_EQ(s.buckets, TRepairView::kSummaryBuckets);
  // Every bucket's extremes, the clicks' peaks among them, against the samples.
  std::vector<float> low(s.low.size(), 1), high(s.high.size(), -1);
  for (int64_t f = 0; f < kFrames; ++f)
    for (int c = 0; c < 2; ++c) {
      // The buckets of the first channel come first, then those of the second.
      const size_t k = size_t(c * s.buckets + s.BucketOf(f));
      low[k] = std::min(low[k], At(dirty, f, c));
      high[k] = std::max(high[k], At(dirty, f, c));
    }
  EXPECT_EQ(s.low, low);
  EXPECT_EQ(s.high, high);
}

TEST_F(RepairViewTest, ArrowKeysStepTheSelectionAndTheZoomShowsItsFramesFromBothFiles) {
  TRepairView& v = Open();
  WaitLoaded();
  struct Step {
    Qt::Key key;
    int selected;
  };
  // The first row is the view as it opens.
  const Step steps[] = {{Qt::Key_unknown, 0}, {Qt::Key_Down, 1}, {Qt::Key_Down, 2},
                        {Qt::Key_Down, 2},    {Qt::Key_Up, 1},   {Qt::Key_Up, 0},
                        {Qt::Key_End, 2}};
  for (const Step& step : steps) {
    if (step.key != Qt::Key_unknown) {
      const int before = v.Selected();
      QTest::keyClick(v.RepairList, step.key);
      ASSERT_EQ(v.Selected(), step.selected) << "after key " << step.key;
      // A key that leaves the selection where it was gives no new load to wait for.
      if (v.Selected() != before) WaitLoaded();
    }
    SCOPED_TRACE(step.selected);
    EXPECT_EQ(v.Overview->Selected(), step.selected);
    const RepairRecord& r = v.Repairs()[size_t(step.selected)];
    // The margin is 160 frames on each side, cut at the file's start. The repair at 100 shows
    // frames 0 to 268, so 269 of them; the one at 12000 starts at 11840 and shows 345.
    const int64_t from = std::max<int64_t>(0, r.firstFrame - kMargin);
    EXPECT_EQ(v.Zoom->FirstFrame(), from);
    EXPECT_EQ(v.Zoom->Frames(), r.firstFrame + r.frames + kMargin - from);
    ExpectFrames(v.Zoom->Source().data(), from, v.Zoom->Frames(), dirty);
    ExpectFrames(v.Zoom->Target().data(), from, v.Zoom->Frames(), clean);
  }
}

TEST_F(RepairViewTest, PlayButtonsAndKeysHandTheSecondAroundTheRepairToTheAudioOutput) {
  TRepairView& v = Open();
  WaitLoaded();
  QTest::keyClick(v.RepairList, Qt::Key_Down);  // the repair at 1.5 s
  WaitLoaded();
  ASSERT_TRUE(v.bBefore->isEnabled());
  ASSERT_TRUE(v.bAfter->isEnabled());
  EXPECT_FALSE(v.bStop->isEnabled());
  // The second is centred on the repair's middle: 25 / 2 is 12, so it starts at 12012 - 4000 =
  // 8012.
  const int64_t playFirst = 12000 + 12 - kRate / 2;
  EXPECT_EQ(v.PlayFirstFrame(), playFirst);
  EXPECT_EQ(v.PlayFrames(), kRate);

  struct Act {
    std::function<void()> act;
    TRepairView::Side playing;
  };
  // The order matters, as each act starts from the state the one before left. Space stops while a
  // side plays and starts Before from rest, hence its two entries.
  const Act acts[] = {
      {[&] { v.bBefore->click(); }, TRepairView::Side::Before},
      {[&] { v.bAfter->click(); }, TRepairView::Side::After},
      {[&] { v.bStop->click(); }, TRepairView::Side::None},
      {[&] { QTest::keyClick(v.RepairList, Qt::Key_A); }, TRepairView::Side::After},
      {[&] { QTest::keyClick(v.RepairList, Qt::Key_B); }, TRepairView::Side::Before},
      {[&] { QTest::keyClick(v.RepairList, Qt::Key_Space); }, TRepairView::Side::None},
      {[&] { QTest::keyClick(v.RepairList, Qt::Key_Space); }, TRepairView::Side::Before},
  };
  for (const Act& a : acts) {
    const size_t starts = audio->starts.size();
    const int stops = audio->stops;
    a.act();
    ASSERT_EQ(v.Playing(), a.playing);
    EXPECT_EQ(v.bStop->isEnabled(), a.playing != TRepairView::Side::None);
    if (a.playing == TRepairView::Side::None) {
      // Stopping reaches the output exactly once and starts nothing. For the playing acts only the
      // starts are counted.
      EXPECT_EQ(audio->stops, stops + 1);
      EXPECT_EQ(audio->starts.size(), starts);
      continue;
    }
    ASSERT_EQ(audio->starts.size(), starts + 1);
    const FakeAudio::Start& s = audio->starts.back();
    EXPECT_TRUE(s.loop);
    EXPECT_EQ(s.format.sampleFormat(), QAudioFormat::Float);
    EXPECT_EQ(s.format.channelCount(), 2);
    EXPECT_EQ(s.format.sampleRate(), int(kRate));
    // 8000 frames of 2 four-byte floats make 64000 bytes.
    ASSERT_EQ(s.buffer.size(), qsizetype(kRate * 2 * sizeof(float)));
    ExpectFrames(reinterpret_cast<const float*>(s.buffer.constData()), playFirst, kRate,
                 a.playing == TRepairView::Side::Before ? dirty : clean);
  }

  // Stepping on while playing plays the next repair's second, on the same side.
  QTest::keyClick(v.RepairList, Qt::Key_Down);
  // The last start is read below, so the new selection's frames have to be in first.
  WaitLoaded();
  EXPECT_EQ(v.Playing(), TRepairView::Side::Before);
  // Centring would give 20502 - 4000 = 16502 and run to 24502, past the 24000 frames. The range
  // moves back to 16000 and keeps its full length.
  EXPECT_EQ(v.PlayFirstFrame(), kFrames - kRate);  // near the end: the file's last second
  ExpectFrames(reinterpret_cast<const float*>(audio->starts.back().buffer.constData()),
               kFrames - kRate, kRate, dirty);

  // Esc closes the view and stops what plays.
  const int stops = audio->stops;
  QTest::keyClick(v.RepairList, Qt::Key_Escape);
  EXPECT_FALSE(v.isVisible());
  // More than one stop on closing is accepted, so this is not an exact count.
  EXPECT_GT(audio->stops, stops);
  EXPECT_EQ(v.Playing(), TRepairView::Side::None);
}

TEST_F(RepairViewTest, WithoutAnAudioDeviceThePlayButtonsAreOffAndSayWhy) {
  TRepairView& v = Open(false);
  WaitLoaded();
  for (QPushButton* b : {v.bBefore, v.bAfter, v.bStop}) {
    EXPECT_FALSE(b->isEnabled());
    EXPECT_EQ(b->toolTip().toStdString(), "No audio output device here.");
  }
  // The keys do not go through the buttons' enabled state by themselves, so they are tried
  // separately.
  QTest::keyClick(v.RepairList, Qt::Key_B);
  QTest::keyClick(v.RepairList, Qt::Key_Space);
  EXPECT_TRUE(audio->starts.empty());
  EXPECT_EQ(v.Playing(), TRepairView::Side::None);
  // 269 frames: the margin before frame 100 is cut at the file's start.
  EXPECT_EQ(v.Zoom->Frames(), 9 + 100 + kMargin);  // the rest of the view works
}

TEST_F(RepairViewTest, WithNoOutputGivenTheSystemsDefaultIsAskedAndItsAbsenceExplained) {
  TRepairView v(QString::fromStdString(source), QString::fromStdString(target), repairs);
  QSignalSpy ready(&v, &TRepairView::SelectionLoaded);
  ASSERT_TRUE(ready.wait(20000));
  // Whether the machine running the test has an audio device is not known, so the explanation is
  // checked only where the button is off.
  if (!v.bBefore->isEnabled()) {
    EXPECT_EQ(v.bBefore->toolTip().toStdString(), "No audio output device was found.");
  }
}

TEST_F(RepairViewTest, AFileThatCannotBeReadIsNamedAndNothingPlays) {
  // Removed before Open(), so the view never finds the target. The list still has its three rows
  // because they come from the records, not from the files.
  std::remove(target.c_str());
  TRepairView& v = Open();
  EXPECT_TRUE(v.Status->text().contains(QString::fromStdString(target)));
  EXPECT_EQ(v.RepairList->topLevelItemCount(), 3);
  EXPECT_FALSE(v.bBefore->isEnabled());
  EXPECT_FALSE(v.bBefore->toolTip().isEmpty());
}

}  // namespace
