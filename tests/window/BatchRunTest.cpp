// Runs from the window: Start from the selected entry to the last, Stop and
// Close taken inside the run at a block boundary, the window's own close,
// the halt on an I/O error and its recovery, rejected files, progress, the
// second-run guard, and targets byte-identical with sonarel-batch's.
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <unistd.h>

#include "ByteFile.h"
#include "IniFile.h"
#include "widgets/ScreenCursor.h"
#include "Filters.h"
#include "WindowTest.h"
#include "WavThread.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

constexpr int64_t kHeader = 44;  // MakeWav's header for a format chunk of 16

class BatchRun : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ::mkdir(scratch.File("src").c_str(), 0755);
    ::mkdir(out.c_str(), 0755);
    Open();
    frm->DirectoryListBox1->setDirectory(Q(out));
  }

  QString Source(const std::string& name, const Bytes& bytes) {
    const std::string path = scratch.File("src/" + name);
    WriteFile(path, bytes);
    return Q(path);
  }
  static Bytes Wav(size_t sampleBytes, uint32_t seed) {
    WavLayout l;
    l.samples = Pattern(sampleBytes, seed);
    return MakeWav(l);
  }
  std::string Target(const std::string& name) const { return out + "/" + name; }
  int64_t Size(const std::string& path) const {
    return Exists(path) ? int64_t(ReadFile(path).size()) : -1;
  }

  // Runs fn when the progress bar first reaches value while entry row is processed.
  void AtProgress(int row, int value, std::function<void()> fn) {
    auto once = std::make_shared<bool>(false);
    QObject::connect(frm->ProgressBar1, &QProgressBar::valueChanged, frm.get(),
                     [this, row, value, once, fn](int v) {
                       if (*once || v != value || frm->lbList->currentRow() != row) return;
                       *once = true;
                       fn();
                     });
  }
  void PostClick(QPushButton* button) {
    Post(frm.get(), [button] { button->click(); });
  }

  bool GroupEnabled(bool enabled) const {
    for (QWidget* w : frm->ControlGroup())
      if (w->isEnabled() != enabled) return false;
    return true;
  }
  static bool Busy() {
    return QGuiApplication::overrideCursor() &&
           QGuiApplication::overrideCursor()->shape() == Qt::BusyCursor;
  }
  void ExpectIdle(int selectedRow) {
    EXPECT_EQ(frm->bStart->text(), "&Start");
    EXPECT_TRUE(frm->bStart->isEnabled());
    EXPECT_TRUE(GroupEnabled(true));
    EXPECT_EQ(frm->ProgressBar1->value(), 0);
    EXPECT_FALSE(Busy());
    EXPECT_EQ(frm->lbList->currentRow(), selectedRow);
    EXPECT_FALSE(frm->RunInProgress());
  }
  void Filters(bool level, int32_t levelT, bool smart, int32_t smartT) {
    frm->chbT1->setChecked(level);
    frm->SpinEdit1->setValue(levelT);
    frm->chbT2->setChecked(smart);
    frm->SpinEdit2->setValue(smartT);
  }

  std::string out = scratch.File("out");
};

TEST_F(BatchRun, WithAnEmptyListStartDoesNothing) {
  frm->bStart->click();
  ExpectIdle(-1);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(BatchRun, RunsFromTheSelectedEntryToTheLastThenSelectsTheFirst) {
  QStringList sources;
  for (int i = 0; i < 5; ++i) sources << Source("take" + std::to_string(i) + ".wav", Wav(1000, i));
  Add(sources);
  Filters(false, 0, false, 0);
  frm->lbList->setCurrentRow(2);
  bool probed = false;
  Post(frm.get(), [&] {  // taken in the first pause of the run
    probed = true;
    EXPECT_EQ(frm->bStart->text(), "&Stop");
    EXPECT_TRUE(GroupEnabled(false));
    EXPECT_TRUE(frm->bStart->isEnabled());
    EXPECT_TRUE(frm->bClose->isEnabled());
    EXPECT_TRUE(Busy());
    EXPECT_EQ(frm->lbList->currentRow(), 2);
  });
  frm->bStart->click();
  EXPECT_TRUE(probed);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Exists(Target("take" + std::to_string(i) + "I.wav")), i >= 2) << i;
  EXPECT_EQ(ReadFile(Target("take3I.wav")), ReadFile(S(sources[3])));  // both filters off: a copy
  EXPECT_EQ(frm->SourcePath, sources[4]);
  EXPECT_EQ(frm->TargetPath, Q(Target("take4I.wav")));
  ExpectIdle(0);

  frm->bStart->click();
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(Exists(Target("take" + std::to_string(i) + "I.wav"))) << i;
}

TEST_F(BatchRun, ATargetThatIsAnotherEntryAboveTheSelectionIsNeverWritten) {
  const Bytes other = Wav(400, 2);
  Add({Source("xI.wav", other), Source("x.wav", Wav(400, 1))});
  frm->DirectoryListBox1->setDirectory(Q(scratch.File("src")));
  frm->lbList->setCurrentRow(1);
  frm->bStart->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].text.startsWith(kTargetIsRunSourceMessage)) << S(boxes[0].text);
  EXPECT_EQ(ReadFile(scratch.File("src/xI.wav")), other);
  ExpectIdle(0);
}

TEST_F(BatchRun, ARejectedFileIsReportedAndTheRunGoesOn) {
  WavLayout mono;
  mono.channels = 1;
  mono.samples = Pattern(400, 1);
  Add({Source("a.wav", Wav(400, 2)), Source("mono.wav", MakeWav(mono)),
       Source("c.wav", Wav(400, 3))});
  bool runningWhileShown = false;
  onBox = [&] { runningWhileShown = frm->RunInProgress() && frm->lbList->currentRow() == 1; };
  frm->bStart->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Sonarel");
  EXPECT_EQ(S(boxes[0].text), std::string(kNotStereo16Message) +
                                  " (16-bit, 1 channel, 44100 Hz)\n" +
                                  scratch.File("src/mono.wav"));
  EXPECT_TRUE(boxes[0].modal);
  EXPECT_TRUE(runningWhileShown);
  EXPECT_TRUE(Exists(Target("aI.wav")));
  EXPECT_FALSE(Exists(Target("monoI.wav")));
  EXPECT_TRUE(Exists(Target("cI.wav")));
  ExpectIdle(0);
}

TEST_F(BatchRun, AFileOfAnotherFormatIsDescribedWithTheFiltersAndTakenByDeclickAlone) {
  WavLayout wide;
  wide.bitsPerSample = 24;
  wide.sampleRate = 96000;
  wide.samples = Pattern(6 * 4000, 5);
  const Bytes source = MakeWav(wide);
  Add({Source("wide.wav", source)});
  frm->bStart->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(S(boxes[0].text), std::string(kNotStereo16Message) +
                                  " (24-bit, 2 channels, 96000 Hz)\n" +
                                  scratch.File("src/wide.wav"));
  EXPECT_FALSE(Exists(Target("wideI.wav")));
  ExpectIdle(0);

  boxes.clear();
  frm->chbT1->setChecked(false);
  frm->chbT2->setChecked(false);
  frm->chbT3->setChecked(true);
  frm->bStart->click();
  EXPECT_TRUE(boxes.empty());
  ASSERT_TRUE(Exists(Target("wideI.wav")));
  EXPECT_EQ(ReadFile(Target("wideI.wav")).size(), source.size());
  ExpectIdle(0);
}

TEST_F(BatchRun, AFlacFileIsDescribedWithTheFiltersAndRepairedByDeclickAlone) {
  if (::access("/usr/bin/flac", X_OK) != 0) GTEST_SKIP() << "the flac tool is not installed";
  WavLayout wide;
  wide.bitsPerSample = 24;
  wide.sampleRate = 96000;
  std::vector<int16_t> frames = Tones(96000, 3);
  AddClick(frames, 30000, 3, 9000);
  Bytes samples;
  for (int16_t v : frames) {  // 24-bit: the 16-bit value in the upper bytes
    samples.push_back(0);
    samples.push_back(uint8_t(v));
    samples.push_back(uint8_t(uint16_t(v) >> 8));
  }
  wide.samples = samples;
  WriteFile(scratch.File("wide.wav"), MakeWav(wide));
  const std::string flac = scratch.File("src/wide.flac");
  ASSERT_EQ(RunProgram({"flac", "-s", "-f", "-o", flac, scratch.File("wide.wav")}, scratch).status,
            0);
  Add({Q(flac)});
  frm->bStart->click();  // the level and smart filters are on
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(S(boxes[0].text),
            std::string(kNotStereo16Message) + " (24-bit FLAC, 2 channels, 96000 Hz)\n" + flac);
  EXPECT_FALSE(Exists(Target("wideI.flac")));
  ExpectIdle(0);

  boxes.clear();
  frm->chbT1->setChecked(false);
  frm->chbT2->setChecked(false);
  frm->chbT3->setChecked(true);
  frm->bStart->click();
  EXPECT_TRUE(boxes.empty());
  ASSERT_TRUE(Exists(Target("wideI.flac")));
  EXPECT_EQ(RunProgram({"flac", "-s", "-t", Target("wideI.flac")}, scratch).status, 0);
  // The click is repaired, and the samples away from it are the source's.
  const auto raw = [&](const std::string& from, const std::string& to) {
    return RunProgram({"flac", "-s", "-d", "-f", "--force-raw-format", "--endian=little",
                       "--sign=signed", "-o", to, from},
                      scratch)
        .status;
  };
  ASSERT_EQ(raw(flac, scratch.File("before.raw")), 0);
  ASSERT_EQ(raw(Target("wideI.flac"), scratch.File("after.raw")), 0);
  const Bytes before = ReadFile(scratch.File("before.raw")),
              after = ReadFile(scratch.File("after.raw"));
  ASSERT_EQ(before.size(), after.size());
  size_t first = before.size(), last = 0;
  for (size_t k = 0; k < before.size(); ++k)
    if (before[k] != after[k]) first = std::min(first, k), last = k;
  ASSERT_LT(first, before.size());
  EXPECT_GE(first / 6, 30000u - 64);
  EXPECT_LT(last / 6, 30000u + 256);
  ExpectIdle(0);
}

TEST_F(BatchRun, AThresholdThatIsNotAWholeNumberStartsNothing) {
  Add({Source("a.wav", Wav(400, 1))});
  frm->show();
  auto* edit = frm->SpinEdit1->findChild<QLineEdit*>();
  const QPalette plain = frm->SpinEdit1->palette();
  for (const char* typed : {"12,000", "12 000", "abc", "", "-", "2147483648", "0x10"}) {
    SCOPED_TRACE(typed);
    boxes.clear();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, typed);
    EXPECT_FALSE(frm->SpinEdit1->toolTip().isEmpty());  // the field shows it
    EXPECT_NE(frm->SpinEdit1->palette().color(QPalette::Base), plain.color(QPalette::Base));
    frm->bStart->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(S(boxes[0].text),
              "The level filter threshold \"" + std::string(typed) + "\" is not a whole number.");
    EXPECT_FALSE(Exists(Target("aI.wav")));
    ExpectIdle(0);
  }
  // Blanks around a number are no slip; nor is anything in a field whose
  // filter is off.
  boxes.clear();
  frm->chbT1->setChecked(false);
  frm->bStart->click();
  EXPECT_TRUE(Exists(Target("aI.wav")));
  frm->chbT1->setChecked(true);
  edit->selectAll();
  QTest::keyClicks(edit, " 12000 ");
  EXPECT_TRUE(frm->SpinEdit1->toolTip().isEmpty());
  EXPECT_EQ(frm->SpinEdit1->palette().color(QPalette::Base), plain.color(QPalette::Base));
  frm->bStart->click();
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(frm->TrackBar1->position(), 12000);
  ExpectIdle(0);

  frm->SpinEdit2->setText("1O000");
  frm->bStart->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(S(boxes[0].text), "The smart filter threshold \"1O000\" is not a whole number.");
}

TEST_F(BatchRun, StopDuringTheSecondOfFourFilesEndsItAtTheBlockInProgress) {
  QStringList sources;
  for (int i = 0; i < 4; ++i) sources << Source(S(QString("f%1.wav").arg(i)), Wav(5 * 60000, i));
  Add(sources);
  bool guarded = false;
  // After the third block of the second file: Stop is taken in the fourth
  // block's first pump, and a Start click right behind it must not begin
  // a second run inside the first.
  const int descriptors = OpenDescriptorCount();
  AtProgress(1, 2 * 60000, [&] {
    PostClick(frm->bStart);
    Post(frm.get(), [&] {
      EXPECT_TRUE(frm->RunInProgress());
      EXPECT_EQ(frm->bStart->text(), "&Start");
      EXPECT_TRUE(GroupEnabled(true));
      EXPECT_EQ(frm->ProgressBar1->value(), 0);
      EXPECT_FALSE(Busy());
      guarded = !frm->bStart->isEnabled();
      frm->bStart->click();
    });
  });
  frm->bStart->click();
  EXPECT_TRUE(guarded);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(Size(Target("f0I.wav")), Size(S(sources[0])));
  EXPECT_EQ(Size(Target("f1I.wav")), kHeader + 4 * 60000);
  EXPECT_FALSE(Exists(Target("f2I.wav")));
  EXPECT_FALSE(Exists(Target("f3I.wav")));
  ExpectIdle(1);
  EXPECT_TRUE(frm->Run().filters.StopRequested);

  // The next Start begins again with the stopped file, from its beginning.
  frm->bStart->click();
  EXPECT_EQ(Size(Target("f1I.wav")), Size(S(sources[1])));
  EXPECT_TRUE(Exists(Target("f3I.wav")));
}

// Left 100, 900, 120, 130, 900, 150 with the right channel 0, then zeros:
// the smart filter at 500 repairs both 900s, the level filter at 100
// would cut everything down to 0.
Bytes TwoSpikes(size_t sampleBytes) {
  std::vector<int16_t> interleaved(sampleBytes / 2, 0);
  const int16_t left[] = {100, 900, 120, 130, 900, 150};
  for (int f = 0; f < 6; ++f) interleaved[2 * f] = left[f];
  WavLayout l;
  l.samples = Samples(interleaved);
  return MakeWav(l);
}

int16_t SampleAt(const Bytes& wav, int slot) {
  return int16_t(wav[kHeader + 2 * slot] | (wav[kHeader + 2 * slot + 1] << 8));
}

TEST_F(BatchRun, AStopTakenWhileTheSmartPassWaitsRunsItsFirstIterationOnly) {
  const Bytes source = TwoSpikes(2 * 60000);
  Add({Source("spikes.wav", source)});
  Filters(true, 100, true, 500);
  HandOverCounter handOvers;
  PostClick(frm->bStart);  // ahead of the worker's hand-over in the queue
  frm->bStart->click();
  const Bytes target = ReadFile(Target("spikesI.wav"));
  ASSERT_EQ(int64_t(target.size()), kHeader + 60000);
  EXPECT_EQ(SampleAt(target, 2), 125);  // the first iteration: slots 0 and 2
  EXPECT_EQ(SampleAt(target, 8), 900);  // never reached
  EXPECT_EQ(SampleAt(target, 0), 100);  // and no level pass
  EXPECT_EQ(handOvers.served, 1);       // the level call created no worker
  ExpectIdle(0);
}

TEST_F(BatchRun, AStopTakenAfterTheSmartPassLeavesTheLevelPassOut) {
  const Bytes source = TwoSpikes(2 * 60000);
  Add({Source("spikes.wav", source)});
  Filters(true, 100, true, 500);
  HandOverCounter handOvers;
  handOvers.onServe = [&] {
    if (handOvers.served == 1) PostClick(frm->bStart);
  };
  frm->bStart->click();
  const Bytes target = ReadFile(Target("spikesI.wav"));
  ASSERT_EQ(int64_t(target.size()), kHeader + 60000);
  // The whole smart pass, and nothing else.
  SampleBuffer block{};
  for (int i = 0; i < 30000; ++i) block[i] = SampleAt(source, i);
  FilterState reference;  // not the window's: its stop request is set
  reference.SmartThreshold = 500;
  SmartFilterReference(reference, block, 0, 60000);
  for (int i = 0; i < 30000; ++i) ASSERT_EQ(SampleAt(target, i), block[i]) << i;
  EXPECT_EQ(SampleAt(target, 8), 166);  // the second spike too
  EXPECT_EQ(handOvers.served, 1);
}

TEST_F(BatchRun, AStopTakenInThePauseSkipsTheLevelPass) {
  const Bytes source = TwoSpikes(2 * 60000);
  Add({Source("spikes.wav", source)});
  Filters(true, 100, false, 500);
  HandOverCounter handOvers;
  PostClick(frm->bStart);  // the pause is the first pump when the smart filter is off
  frm->bStart->click();
  const Bytes target = ReadFile(Target("spikesI.wav"));
  EXPECT_EQ(target, Bytes(source.begin(), source.begin() + kHeader + 60000));
  EXPECT_EQ(handOvers.served, 0);
}

TEST_F(BatchRun, CloseAndEscDuringARunSaveAtOnceAndEndOnceTheBlockIsWritten) {
  for (const char* route : {"bClose", "Esc"}) {
    SCOPED_TRACE(route);
    std::remove(iniPath.c_str());
    std::remove(Target("aI.wav").c_str());
    Reopen();
    frm->DirectoryListBox1->setDirectory(Q(out));
    Add({Source("a.wav", Wav(5 * 60000, 1)), Source("b.wav", Wav(5 * 60000, 2))});
    frm->show();
    frm->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(frm.get()));
    bool savedAtOnce = false;
    AtProgress(0, 60000, [&] {
      if (std::string(route) == "bClose")
        PostClick(frm->bClose);
      else
        Post(frm.get(), [&] { QTest::keyClick(frm.get(), Qt::Key_Escape); });
      Post(frm.get(),
           [&] { savedAtOnce = Exists(iniPath) && frm->isVisible() && frm->RunInProgress(); });
    });
    frm->bStart->click();
    EXPECT_TRUE(savedAtOnce);
    EXPECT_FALSE(frm->isVisible());  // the program ends here
    EXPECT_EQ(Size(Target("aI.wav")), kHeader + 3 * 60000);
    EXPECT_FALSE(Exists(Target("bI.wav")));
    EXPECT_EQ(frm->bStart->text(), "&Start");
    EXPECT_EQ(TIniFile(Q(iniPath)).ReadString("Target", "Directory", ""), Q(out));
  }
}

TEST_F(BatchRun, ClosingByTheFrameSavesAtOnceAndLetsTheRunFinishTheList) {
  const QString a = Source("a.wav", Wav(3 * 60000, 1)), b = Source("b.wav", Wav(3 * 60000, 2));
  Add({a, b});
  frm->show();
  bool savedAtOnce = false;
  AtProgress(0, 60000, [&] {
    Post(frm.get(), [&] { frm->close(); });  // what the title bar's button does
    Post(frm.get(), [&] {
      savedAtOnce = Exists(iniPath) && frm->isVisible() && frm->bStart->text() == "&Stop";
    });
  });
  frm->bStart->click();
  EXPECT_TRUE(savedAtOnce);
  EXPECT_EQ(Size(Target("aI.wav")), Size(S(a)));
  EXPECT_EQ(Size(Target("bI.wav")), Size(S(b)));
  EXPECT_FALSE(frm->isVisible());
  EXPECT_FALSE(frm->Run().filters.StopRequested);
}

TEST_F(BatchRun, AnIoErrorHaltsTheWindowUntilStartIsClickedOnce) {
  struct Row {
    const char* name;
    std::function<void()> breakIt;
    std::string message;
  };
  const std::string gone = scratch.File("out/gone");
  const Row rows[] = {
      {"a source that no longer exists", [] {}, "File not found.\n" + scratch.File("src/gone.wav")},
      {"a target directory that no longer exists",
       [&] {
         frm->DirectoryListBox1->setDirectory(Q(gone));
         ::rmdir(gone.c_str());
       },
       "Invalid filename.\n" + gone + "/aI.wav"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    boxes.clear();
    Reopen();
    ::mkdir(gone.c_str(), 0755);
    frm->DirectoryListBox1->setDirectory(Q(out));
    const QString first = std::string(r.name).find("source") != std::string::npos
                              ? Q(scratch.File("src/gone.wav"))
                              : Source("a.wav", Wav(400, 1));
    Add({first, Source("b.wav", Wav(400, 1))});
    r.breakIt();
    const int descriptors = OpenDescriptorCount();
    frm->bStart->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Sonarel");
    EXPECT_EQ(S(boxes[0].text), r.message);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);  // both files closed
    // Halted.
    EXPECT_EQ(frm->bStart->text(), "&Stop");
    EXPECT_TRUE(frm->bStart->isEnabled());
    EXPECT_TRUE(GroupEnabled(false));
    EXPECT_TRUE(Busy());
    EXPECT_EQ(frm->lbList->currentRow(), 0);
    EXPECT_FALSE(frm->Run().filters.StopRequested);
    EXPECT_FALSE(frm->RunInProgress());
    EXPECT_EQ(frm->SourcePath, first);
    EXPECT_FALSE(Exists(Target("bI.wav")));

    frm->bStart->click();  // reads "&Stop": restores the window
    ExpectIdle(0);
    EXPECT_FALSE(Exists(Target("bI.wav")));
  }
}

TEST_F(BatchRun, ThePauseTakesEventsInEveryBlockWithBothFiltersOff) {
  Add({Source("a.wav", Wav(3 * 60000 + 100, 1))});  // four blocks
  Filters(false, 0, false, 0);
  std::set<int> seen;  // the blocks written before each pump
  std::function<void()> probe = [&] {
    if (!frm->RunInProgress()) return;
    seen.insert(frm->Run().filters.BlockIndex);
    Post(frm.get(), probe);
  };
  Post(frm.get(), probe);
  frm->bStart->click();
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3}));
}

// The later would replace the earlier's result: it is rejected, and the
// run goes on.
TEST_F(BatchRun, ASecondSourceWithTheSameTargetIsRejected) {
  ::mkdir(scratch.File("src/x").c_str(), 0755);
  ::mkdir(scratch.File("src/y").c_str(), 0755);
  Add({Source("x/take.wav", Wav(800, 1)), Source("y/take.wav", Wav(900, 2)),
       Source("z.wav", Wav(700, 3))});
  Filters(false, 0, false, 0);
  frm->bStart->click();
  EXPECT_EQ(ReadFile(Target("takeI.wav")), ReadFile(scratch.File("src/x/take.wav")));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].text.startsWith(kTargetOfEarlierMessage)) << S(boxes[0].text);
  EXPECT_TRUE(boxes[0].text.endsWith(Q(scratch.File("src/y/take.wav")))) << S(boxes[0].text);
  EXPECT_EQ(ReadFile(Target("zI.wav")), ReadFile(scratch.File("src/z.wav")));
}

TEST_F(BatchRun, ADriveRootAsTargetGetsOneSeparator) {
  WavLayout mono;
  mono.channels = 1;
  Add({Source("root-probe.wav", MakeWav(mono))});  // rejected: nothing is written to the root
  frm->DirectoryListBox1->setDirectory("/");
  frm->bStart->click();
  EXPECT_EQ(frm->TargetPath, "/root-probeI.wav");
  EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(BatchRun, OneWorkerPerFilterPerBlockAndNoneLeftAfterwards) {
  // The filters' helper threads, made by the first run, stay for the next.
  Add({Source("warm.wav", Wav(60000, 4))});
  frm->bStart->click();
  frm->bRemoveAll->click();
  const int threadsBefore = ThreadCount();
  Add({Source("a.wav", Wav(4 * 60000, 1)), Source("b.wav", Wav(4 * 60000, 2)),
       Source("c.wav", Wav(4 * 60000, 3))});
  HandOverCounter handOvers;
  bool emptyBetweenCalls = true;
  QObject::connect(frm->ProgressBar1, &QProgressBar::valueChanged, frm.get(), [&] {
    emptyBetweenCalls =
        emptyBetweenCalls && WorkerThread == nullptr && TWavThread::LiveCount() == 0;
  });
  frm->bStart->click();
  EXPECT_EQ(handOvers.served, 3 * 4 * 2);
  EXPECT_TRUE(emptyBetweenCalls);
  EXPECT_EQ(WorkerThread, nullptr);
  EXPECT_EQ(TWavThread::LiveCount(), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return ThreadCount() <= threadsBefore; }, 5000));
}

// The Declick pass works on other threads while the window takes events:
// a Stop comes in while it runs, the pass is finished, the smart pass is
// left out, and the target is a block-aligned prefix of a full run's but
// for its last block.
TEST_F(BatchRun, AStopDuringTheDeclickPassEndsTheFileAtThatBlock) {
  WavLayout music;
  music.samples = ClickyMusic(5 * 15000, 4, 997);
  const QString source = Source("music.wav", MakeWav(music));
  Add({source});
  Filters(false, 0, true, 100);
  frm->chbT3->setChecked(true);
  frm->bStart->click();
  const Bytes full = ReadFile(Target("musicI.wav"));
  frm->chbT2->setChecked(false);
  frm->bStart->click();
  const Bytes declickOnly = ReadFile(Target("musicI.wav"));
  ASSERT_NE(full, declickOnly);

  frm->chbT2->setChecked(true);
  HandOverCounter handOvers;
  bool inDeclickPass = false;
  int handOversBefore = -1;
  // After the second block: the Stop is taken in the third block's first
  // pump, the Declick pass's.
  AtProgress(0, 60000, [&] {
    handOversBefore = handOvers.served;
    Post(frm.get(), [&] {
      inDeclickPass = WorkerThread && WorkerThread->FilterKind == fkDeclick;
      frm->bStart->click();
    });
  });
  frm->bStart->click();
  EXPECT_TRUE(inDeclickPass);
  EXPECT_EQ(handOvers.served, handOversBefore);  // no smart pass in the third block
  const Bytes stopped = ReadFile(Target("musicI.wav"));
  ASSERT_EQ(int64_t(stopped.size()), kHeader + 3 * 60000);
  const auto upTo = [](const Bytes& b, int64_t from, int64_t to) {
    return Bytes(b.begin() + from, b.begin() + to);
  };
  EXPECT_TRUE(upTo(stopped, 0, kHeader + 2 * 60000) == upTo(full, 0, kHeader + 2 * 60000));
  EXPECT_TRUE(upTo(stopped, kHeader + 2 * 60000, kHeader + 3 * 60000) ==
              upTo(declickOnly, kHeader + 2 * 60000, kHeader + 3 * 60000));
  ExpectIdle(0);
}

TEST_F(BatchRun, TheProgressBarCountsTheBlocksWrittenBeforeTheCurrentOne) {
  const QString source = Source("a.wav", Wav(150000, 1));  // two and a half blocks
  Add({source});
  std::vector<std::pair<int, int>> seen;  // position, maximum
  QObject::connect(frm->ProgressBar1, &QProgressBar::valueChanged, frm.get(), [&](int v) {
    seen.push_back({v, frm->ProgressBar1->maximum()});
  });
  frm->bStart->click();
  const int size = int(kHeader + 150000);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{60000, size}, {120000, size}, {0, size}}));
}

TEST_F(BatchRun, ASourceOf2GiBOrMoreIsScaledToTheBar) {
  const std::string path = scratch.File("src/long.wav");
  WriteFile(path, Wav(0, 0));
  const int64_t size = (int64_t(3) << 30) + kHeader;  // sparse: no disk space taken
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
  Add({Q(path)});
  PostClick(frm->bStart);  // one block is enough
  frm->bStart->click();
  EXPECT_EQ(frm->ProgressBar1->maximum(), int(size >> 1));
  EXPECT_EQ(Size(Target("longI.wav")), kHeader + 60000);
}

TEST_F(BatchRun, TargetsAreByteIdenticalWithSonarelBatch) {
  QStringList sources;
  WavLayout music;
  music.samples = ClickyMusic(4 * 15000 + 333, 8, 1201);
  sources << Source("one.wav", Wav(3 * 60000 + 1, 1)) << Source("two.wav", Wav(60000, 2))
          << Source("three.wav", Wav(77777, 3)) << Source("music.wav", MakeWav(music));
  Add(sources);
  struct Row {
    bool level;
    int32_t levelT;
    bool smart;
    int32_t smartT;
    int declick = 0;  // its strength, 0 for off
  };
  for (Row r :
       {Row{true, 15000, true, 10000}, Row{true, 3000, false, 0}, Row{false, 0, true, 500},
        Row{true, -1, true, 70000}, Row{false, 0, false, 0, 50}, Row{true, 20000, true, 300, 90}}) {
    SCOPED_TRACE(std::to_string(r.levelT) + "/" + std::to_string(r.smartT) + "/" +
                 std::to_string(r.declick));
    frm->Run().Reset();  // as at the start of the program, and of the command
    Filters(r.level, r.levelT, r.smart, r.smartT);
    frm->chbT3->setChecked(r.declick > 0);
    if (r.declick) frm->SpinEdit3->setValue(r.declick);
    frm->bStart->click();

    const std::string batchOut = scratch.File("batch");
    ::mkdir(batchOut.c_str(), 0755);
    QStringList args{"-q", "-o", Q(batchOut)};
    if (r.level) args << "--level=" + QString::number(r.levelT);
    if (r.smart) args << "--smart=" + QString::number(r.smartT);
    if (r.declick) args << "--declick=" + QString::number(r.declick) << "--jobs=2";
    args << sources;
    ASSERT_EQ(QProcess::execute(SONAREL_BATCH, args), 0);
    for (const char* name : {"oneI.wav", "twoI.wav", "threeI.wav", "musicI.wav"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(ReadFile(Target(name)), ReadFile(batchOut + "/" + name));
    }
    if (r.declick) {
      EXPECT_NE(ReadFile(Target("musicI.wav")), ReadFile(S(sources[3])));
    }
  }
}

// After a run each processed entry shows what became of it, and the line
// under the list counts them, until the list changes.
TEST_F(BatchRun, TheOutcomesShowBesideTheEntriesUntilTheListChanges) {
  WavLayout clicky;
  clicky.samples = ClickyMusic(60000, 3, 2000);
  WavLayout mono;
  mono.channels = 1;
  mono.samples = Pattern(4000, 5);
  Add({Source("clicks.wav", MakeWav(clicky)), Source("mono.wav", MakeWav(mono)),
       Source("loud.wav", Wav(40000, 7)), Q(scratch.File("src/missing.wav"))});
  Filters(true, 100, false, 0);
  frm->chbT3->setChecked(true);
  frm->bStart->click();
  ASSERT_EQ(boxes.size(), 2u);  // the rejection, then the failure
  auto text = [&](int i) { return frm->OutcomeOf(i) ? frm->OutcomeOf(i)->text : QString(); };
  EXPECT_TRUE(text(0).startsWith("repaired: ") && text(0).contains(" clicks, level "))
      << S(text(0));
  EXPECT_EQ(text(1), "rejected: 16-bit, 1 channel, 44100 Hz");
  EXPECT_TRUE(text(2).contains("level changed ") && text(2).endsWith(" % of the samples"))
      << S(text(2));
  EXPECT_EQ(text(3), "failed: File not found");
  EXPECT_EQ(frm->lSummary->text(), "2 repaired, 1 rejected, 1 failed");
  ASSERT_NE(frm->OutcomeOf(0), nullptr);
  EXPECT_FALSE(frm->OutcomeOf(0)->repairs.empty());
  EXPECT_EQ(frm->lbList->item(0)->data(Qt::UserRole + 1).toString(), text(0));
  frm->bStart->click();  // back to idle after the failure

  Add({Source("more.wav", Wav(400, 9))});
  EXPECT_EQ(frm->OutcomeOf(0), nullptr);
  EXPECT_EQ(frm->lSummary->text(), "");
}

// A rejected entry's outcome names the format when the run does not take
// it, and otherwise says what is wrong: the words in brackets of a damaged
// file's message are no format, and alone they say nothing.
TEST_F(BatchRun, ARejectedEntrysOutcomeSaysWhatIsWrong) {
  WavLayout nan;
  nan.formatTag = 3;
  nan.bitsPerSample = 32;
  const float floats[] = {0.25f, -0.25f, 0.5f, -0.5f, std::nanf(""), 0.0f, 0.1f, 0.1f};
  nan.samples.resize(sizeof floats);
  std::memcpy(nan.samples.data(), floats, sizeof floats);
  WavLayout ima;
  ima.formatTag = 0x11;
  ima.bitsPerSample = 4;
  ima.samples = Pattern(400, 3);
  // STREAMINFO's header, and its body cut off.
  const Bytes cutFlac = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34, 0x10, 0x00, 0x10};
  const std::string text = "not audio at all, only words";
  struct Row {
    const char* name;
    Bytes bytes;
    const char* outcome;
  };
  const Row rows[] = {
      {"nan.wav", MakeWav(nan),
       "rejected: This file is damaged: frame 3 holds a sample that is not a number (NaN or "
       "infinity)"},
      {"cut.flac", cutFlac, "rejected: the file ends early (inside its metadata)"},
      {"ima.wav", MakeWav(ima), "rejected: format 0x0011, 2 channels, 44100 Hz"},
      {"text.wav", Bytes(text.begin(), text.end()), "rejected: not a WAV or FLAC file"},
  };
  QStringList sources;
  for (const Row& r : rows) sources << Source(r.name, r.bytes);
  Add(sources);
  Filters(false, 0, false, 0);
  frm->chbT3->setChecked(true);
  frm->bStart->click();
  EXPECT_EQ(boxes.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_NE(frm->OutcomeOf(int(i)), nullptr);
    EXPECT_EQ(frm->OutcomeOf(int(i))->text, QString(rows[i].outcome));
  }
}

// A name need not be UTF-8 (an archive from a Latin-1 system). Qt's names
// cannot hold such bytes, and its folder walk passes the file over: each
// entry keeps its path as the system gives it, from the command line and
// from a folder alike, and the run reads and writes those bytes.
TEST_F(BatchRun, NamesThatAreNotUtf8AreListedAndRepairedUnderTheirOwnBytes) {
  const std::string lone = scratch.File("src/lat\xE9n.wav");
  const std::string folder = scratch.File("src/caf\xE9");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string inFolder = folder + "/\xE9t\xE9.wav";
  WriteFile(lone, Wav(400, 1));
  WriteFile(inFolder, Wav(400, 2));
  frm->ListCommandLine(std::vector<std::string>{lone, folder});
  ASSERT_EQ(frm->lbList->count(), 2);
  Filters(false, 0, false, 0);
  frm->bStart->click();
  EXPECT_TRUE(boxes.empty());
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(frm->OutcomeOf(i), nullptr);
    EXPECT_EQ(frm->OutcomeOf(i)->text, "copied") << i;
  }
  EXPECT_EQ(ReadFile(Target("lat\xE9nI.wav")), ReadFile(lone));
  EXPECT_EQ(ReadFile(Target("\xE9t\xE9I.wav")), ReadFile(inFolder));
}

// The audio output the repair view plays through, in place of a device.
class Speaker : public AudioOut {
 public:
  explicit Speaker(int* starts) : starts_(starts) {}
  bool available() const override { return true; }
  QString Reason() const override { return QString(); }
  void start(const QByteArray&, const QAudioFormat&, bool) override { ++*starts_; }
  void stop() override {}

 private:
  int* starts_;
};

// A repaired entry opens its repair view by a double-click, by Enter and by
// the list's context menu; the view steps through the repairs and plays
// through the window's audio output.
TEST_F(BatchRun, ARepairedEntryOpensItsRepairView) {
  WavLayout clicky;
  clicky.samples = ClickyMusic(60000, 3, 2000);
  WavLayout mono;
  mono.channels = 1;
  Add({Source("clicks.wav", MakeWav(clicky)), Source("mono.wav", MakeWav(mono))});
  Filters(false, 0, true, 100);
  frm->chbT3->setChecked(true);
  int starts = 0;
  frm->MakeAudio = [&] { return std::make_unique<Speaker>(&starts); };
  frm->bStart->click();
  ASSERT_NE(frm->OutcomeOf(0), nullptr);
  const size_t repairs = frm->OutcomeOf(0)->repairs.size();
  ASSERT_GE(repairs, 2u);

  // Not for a rejected entry.
  frm->lbList->setCurrentRow(1);
  frm->aShowRepairs->trigger();
  EXPECT_TRUE(frm->RepairView.isNull());

  frm->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(frm.get()));
  const QRect first = frm->lbList->visualItemRect(frm->lbList->item(0));
  // A double-click follows a press, as a user's does.
  QTest::mouseClick(frm->lbList->viewport(), Qt::LeftButton, {}, first.center());
  QTest::mouseDClick(frm->lbList->viewport(), Qt::LeftButton, {}, first.center());
  ASSERT_FALSE(frm->RepairView.isNull());
  TRepairView* view = frm->RepairView;
  EXPECT_EQ(view->Repairs().size(), repairs);
  QSignalSpy loaded(view, &TRepairView::SelectionLoaded);
  view->RepairList->setFocus();
  QTest::keyClick(view->RepairList, Qt::Key_Down);
  EXPECT_EQ(view->Selected(), 1);
  ASSERT_TRUE(loaded.count() > 0 || loaded.wait(5000));
  view->bBefore->click();
  view->bAfter->click();
  EXPECT_EQ(starts, 2);
  view->close();
  QApplication::processEvents();
  EXPECT_TRUE(frm->RepairView.isNull());

  frm->lbList->setCurrentRow(0);
  QTest::keyClick(frm->lbList, Qt::Key_Return);
  ASSERT_FALSE(frm->RepairView.isNull());
  frm->RepairView->close();
  frm->aShowRepairs->trigger();
  ASSERT_FALSE(frm->RepairView.isNull());
  frm->RepairView->close();
}

}  // namespace
