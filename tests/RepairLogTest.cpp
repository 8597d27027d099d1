// The repairs a file's filters report: every changed sample lies in one of
// its filter, on its channel, and each repair is as tight as its changes.
#include <gtest/gtest.h>

#include <cstring>

#include "RepairLog.h"
#include "TestFiles.h"
#include "WavFile.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

class Keeper : public WavHooks {
 public:
  void ApplyFilter(RunState& run, TFilterKind kind, int32_t byteCount) override {
    RunFilterPass(run, kind, byteCount);
  }
  void Reject(const std::string& message) override { ADD_FAILURE() << message; }
  bool KeepsRepairs() const override { return true; }
  void Repaired(const RepairRecord& r) override { repairs.push_back(r); }
  std::vector<RepairRecord> repairs;
};

TEST(RepairRuns, ChangesCloseTogetherAreOneRepair) {
  std::vector<RepairRecord> out;
  {
    RepairRuns runs(fkSmart, [&](const RepairRecord& r) { out.push_back(r); });
    runs.Changed(10, 0, 5);
    runs.Changed(11, 1, -40);
    runs.Changed(13, 0, 2);  // within the gap
    runs.Changed(16, 1, 7);  // a new repair
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].filter, fkSmart);
  EXPECT_EQ(out[0].firstFrame, 10);
  EXPECT_EQ(out[0].frames, 4);
  EXPECT_EQ(out[0].channels, 3u);
  EXPECT_EQ(out[0].largest, 40);
  EXPECT_EQ(out[1].firstFrame, 16);
  EXPECT_EQ(out[1].frames, 1);
  EXPECT_EQ(out[1].channels, 2u);
}

// Through the block loop with every filter on, in blocks of their own:
// the reported repairs cover exactly what changed between source and target.
TEST(RepairLog, EveryChangedSampleLiesInAReportedRepair) {
  ScratchDir dir;
  WavLayout l;
  l.samples = ClickyMusic(120000, 4, 1500);
  const Bytes source = MakeWav(l);
  WriteFile(dir.File("a.wav"), source);
  RunState run;
  Keeper hooks;
  RepairSettings s{true, 9000, true, 2000};
  s.declickOn = true;
  ASSERT_EQ(ProcessWavFile(run, dir.File("a.wav"), dir.File("aI.wav"), s, hooks),
            WavOutcome::Finished);
  const Bytes target = ReadFile(dir.File("aI.wav"));
  ASSERT_EQ(target.size(), source.size());
  std::vector<int16_t> a(l.samples.size() / 2), b(a.size());
  std::memcpy(a.data(), source.data() + 44, a.size() * 2);
  std::memcpy(b.data(), target.data() + 44, b.size() * 2);
  // Which samples some repair covers.
  std::vector<uint8_t> covered(a.size(), 0);
  int kinds = 0;
  for (const RepairRecord& r : hooks.repairs) {
    kinds |= 1 << r.filter;
    EXPECT_GT(r.frames, 0);
    EXPECT_GT(r.largest, 0);
    for (int64_t f = r.firstFrame; f < r.firstFrame + r.frames; ++f)
      for (int c = 0; c < 2; ++c)
        if (r.channels & (1u << c)) covered[size_t(f * 2 + c)] = 1;
  }
  EXPECT_EQ(kinds & (1 << fkDeclick), 1 << fkDeclick);
  size_t changed = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) {
      ++changed;
      EXPECT_TRUE(covered[i]) << "sample " << i;
    }
  EXPECT_GT(changed, 0u);
}

}  // namespace
