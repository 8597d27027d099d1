// Every number Declick is tuned by, in one place: what the strength sets,
// the segments and their context, and the detector's and the repair's
// constants.
#pragma once

namespace sonarel {

constexpr int kDeclickMinStrength = 1;
constexpr int kDeclickMaxStrength = 100;
// Chosen on recorded music with injected clicks: higher strengths fix
// hardly more of them but find more suspects in clean music, and checking
// those costs time.
constexpr int kDeclickDefaultStrength = 50;

constexpr int kDeclickSegmentFrames = 4096;
constexpr int kDeclickContextFrames = 768;

// What the strength sets. Higher strengths lower the threshold.
struct DeclickTuning {
  float threshold = 0;       // multiple of the error's robust scale
  float jointThreshold = 0;  // the same, for evidence on both channels at once
  float accept = 0;          // how much a repair must lower the prediction error
  float tailPrice = 0;       // how much more each sample a repair grows by must explain
  // A smooth click's evidence: the matched filter's output over its robust
  // scale (FindBumps), on its own channel or, at the joint threshold, on
  // two channels at once.
  float bumpThreshold = 0;
  float bumpJointThreshold = 0;
  // A smooth click's repair must lower the prediction error by this much
  // (it spreads over more rows than a sharp one's, so less than accept),
  // and move the samples this many times further (in energy) than the
  // model expects an interpolation of its span to err: anything less may be
  // music the repair would make worse.
  float bumpAccept = 0;
  float bumpBenefit = 0;
};
DeclickTuning DeclickTuningFor(int strength);

// The strengths whose thresholds clicks are found and shaped by, strongest
// evidence first: every strength finds its candidates by the first, and a
// strength whose threshold is below one of them by the next too. The
// default strength finds by its own, and the strongest reaches what any
// strength may.
constexpr int kDeclickFindStrengths[] = {kDeclickDefaultStrength, kDeclickMaxStrength};

namespace declick {

// The detector's model is small, for speed on every segment; the
// interpolator's is larger, fitted only where there are clicks, because a
// longer model carries the music's tones across a wide gap.
constexpr int kDetectOrder = 24;
constexpr int kRepairOrder = 100;
// A wide gap needs a longer model still: this many terms per sample of the
// gap, up to the most, in steps of kRepairOrderStep.
constexpr int kOrderPerGapSample = 5;
constexpr int kMaxRepairOrder = 250;
constexpr int kRepairOrderStep = kRepairOrder / 2;
constexpr int kRepairOrders = (kMaxRepairOrder - kRepairOrder) / kRepairOrderStep + 1;
// The model of a channel that also predicts from the other channel: the
// other's frames within this reach of each sample, fitted over this many
// frames either side of the click.
constexpr int kJointReach = 8;
constexpr int kJointContext = 1024;
// Fewer rows than this many per unknown leave the joint model unsure.
constexpr int kJointRowsPerUnknown = 4;
// Below this the error is rounding, not music.
constexpr float kScaleFloor = 2.0f;
// How far apart two flagged samples may lie and still be one click.
constexpr int kMergeGap = 12;
// A cluster's leading (or trailing) flags this far below its strongest, and
// apart from it, are the music's.
constexpr float kEdgeShare = 0.25f;
// Samples added before a detected click's first sample, for the slow start,
// and after its last: one, since the repair's own search for the end of the
// tail lengthens it where the samples ask for it.
constexpr int kMarginBefore = 1;
constexpr int kMarginAfter = 1;
// A run this long or longer is the music's own (a drum's attack), not a click.
constexpr int kMaxClickWidth = 96;
// The widths of the smooth clicks the matched filter looks for: from the
// least, each kBumpWidthStep times the last, up to the most.
constexpr int kBumpWidth = 4;
constexpr int kMaxBumpWidth = 48;
constexpr double kBumpWidthStep = 1.4142135623730951;
// The matched filter's output, smooth at the wider widths, is computed at
// a stride of up to a kBumpStride-th of the width, and in full only around
// a strided value over kBumpCoarse of the threshold and no lower than its
// strided neighbours.
constexpr int kBumpStride = 4;
constexpr float kBumpCoarse = 0.5f;
// A bump is tried (and an excerpt with no onset searched on for it) only
// when interpolating its matched span and half its width either side with
// the detection model lowers the prediction error by this much: most bumps the filter finds in music fail
// it, and would fail the repair's own test after a model fitted for them.
constexpr float kBumpPlausible = 6.0f;
// A smooth click's extent: the run around its repair's largest move where
// it moves the samples by more than this share of that, gaps of up to
// kBumpGap samples included.
constexpr float kBumpEdge = 0.05f;
constexpr int kBumpGap = 2;
// At most this share of a smooth click's moves' energy may go against its
// largest move: a bump moves the samples one way.
constexpr float kBumpOneWay = 0.1f;
// A smooth click on one channel whose moves another channel, left alone,
// follows under the same interpolation (by this squared correlation) is the
// music both carry.
constexpr float kBumpShared = 0.8f;
// A smooth click whose surroundings, predicted into it from either side,
// part by more than this many times its height is a step of the music (a
// note struck over a dying one), not a click.
constexpr float kStepShare = 1.0f;
// Music this many times louder on one side of a smooth click than on the
// other is a note's attack or end, not a click.
constexpr float kLevelChange = 2.0f;
// How far a repair may be lengthened past the detected end, in steps.
// Sample by sample for the first kTailFine, where most ends lie.
constexpr int kTailReach = 40;
constexpr int kTailFine = 16;
constexpr int kTailStep = 4;
constexpr int kMaxRepair = 96;
// A note's attack: the music this many frames after a suspect is this
// many times louder than before it, and the suspect no higher than this
// many times what follows.
constexpr int kAttackWindow = 256;
constexpr float kAttackRise = 4.0f;
constexpr float kAttackTop = 1.25f;
// A suspect kAttackStep times above the music before it is a click where
// the music within a kAttackNear-th of the window after it stays within
// that (and the same the other way).
constexpr int kAttackNear = 8;
constexpr float kAttackStep = 2.0f;
// A one-channel click's two repairs (its own model's and the joint one's)
// are averaged only when they differ, in energy, by at most this many
// times what its own moved the samples.
constexpr float kJointApart = 2.0f;
// A repaired click is rebuilt as the music less a pulse (DeclickPulse)
// where the pulse leaves no more than this share of the prediction errors
// the repair took out. A repair narrower than kPulseLeast samples is as
// good as any pulse.
constexpr double kPulseShare = 0.1;
constexpr int kPulseLeast = 9;
// How much further than its forward error a repair may move a sample.
constexpr float kMaxMove = 2.0f;
// A click flagged only at its onset is repaired where the repair over its
// tail, at least kTailLeast samples past the onset's span, explains this
// many times what a span's must.
constexpr float kTailAccept = 2.0f;
constexpr int kTailLeast = 8;
// Scratches (DeclickScratch). Their stage sees this many frames either side
// of a segment: enough for a pop or its thump running into the segment from
// before it and for the frames its onset, its model and its thump are found
// and fitted on.
constexpr int kScratchContext = 5376;
// The onsets' detection model is fitted per block of kOnsetBlock frames
// (counted from the data's first frame) on the kOnsetFit frames before it;
// an onset's forward error stands kPopOnset times the error's robust scale
// over the music (a pop over loud music stands out less: the tests after
// the onset, not its height, tell it from the music's own), and none did
// over the kPopQuiet frames before it (45 ms: the last scratch's pop and
// the thump after it never start another).
constexpr int kOnsetBlock = 512;
constexpr int kOnsetFit = 1024;
constexpr float kPopOnset = 20.0f;
constexpr int kPopQuiet = 1964;
// A pop is this wide at least (narrower ones are clicks) and at most; its
// model is fitted on the kPopFit frames before it, and each sample its
// repair grows by must explain kPopPrice times the model's error variance.
constexpr int kMinPop = 20;
constexpr int kMaxPop = 200;
constexpr int kPopFit = 2048;
constexpr double kPopPrice = 5.0;
// The pop's smooth decay, which the model predicts nearly as well as music,
// pays for itself at that price only where it is still rough; the repair
// runs on to where its samples stop paying kPopTailPrice when what it then
// takes out still lies on the pop's side (kPopOneWay of it the other way at
// most). Its evidence stays that of the shorter repair.
constexpr double kPopTailPrice = 2.5;
// At the default strength a pop is repaired when what its repair moves is
// this many times what the interpolation is expected to err, and the
// repair lowers the prediction errors over the pop and the model's order
// after it kPopLowered times: music the model cannot predict is lowered far
// less by any interpolation.
constexpr double kPopBenefit = 8.0;
constexpr double kPopLowered = 8.0;
// A pop moves the samples one way (no more than kPopOneWay of the energy
// its repair takes out the other way) and dies out (kPopEarly of that
// energy in its first half at least).
constexpr double kPopOneWay = 0.03;
constexpr double kPopEarly = 0.5;
// The stylus is thrown at once: a pop is at its height within kPopPeak
// frames of its onset. A drum's hit or a swell, whose first half swing the
// interpolation also takes out one way, peaks later.
constexpr int kPopPeak = 30;
// Music this many times louder once a pop and its thump are over than
// before it (or softer) is a note's attack or end: a pop leaves the music as
// it was. Looser than a smooth click's kLevelChange, as a pop's shape also
// tells it from a note.
constexpr float kPopLevelChange = 2.5f;
// Higher strengths ask less of a pop, down to this share of the default's.
constexpr float kPopLeast = 0.8f;
// A pop's other channels without a pop of their own are repaired over its
// frames when that holds kPopPartner of the evidence a pop needs (where the
// pop is, it is known), if the pop is wider than kPartnerWidth: the click
// search repairs a click's width better on each channel.
constexpr double kPopPartner = 0.5;
constexpr int kPartnerWidth = 48;
// Before the long model is fitted, a short one (a third longer than the
// detection model's, on as many frames as an onset's) searches the pop's
// end at kPopScreenPrice per sample: where its repair stays under
// kPopScreenWidth of the narrowest pop, the onset is a click's and the long
// model's search is not made (on the tuning tracks it never found a pop
// there).
constexpr double kPopScreenPrice = 2.0;
constexpr double kPopScreenWidth = 0.4;
// A pop's thump (DeclickThump) is taken out over kThumpLength frames after
// it. Its fit reads the low band (below kThumpCutoff Hz, a filter
// kThumpFilter frames either side) at every kThumpStep-th frame, from
// kThumpBefore frames before the pop's end to kThumpAfter after the
// thump, and models it kThumpOrder samples back; the low band of the pop's
// frames and of kThumpRuns half steps after it (where a pop found short
// runs on) is left free. A pulse is kept when it takes kThumpShare of the
// low band's prediction errors over the frames it reaches and is at least
// kThumpLeast of the pop's height.
constexpr int kThumpLength = 1408;
constexpr int kThumpStep = 32;
constexpr int kThumpFilter = 256;
constexpr double kThumpCutoff = 250.0;
constexpr int kThumpBefore = 2048;
constexpr int kThumpAfter = 1792;
constexpr int kThumpOrder = 24;
constexpr int kThumpRuns = 4;
constexpr double kThumpShare = 0.25;
constexpr double kThumpLeast = 0.02;

}  // namespace declick

// The lengths above in frames at one sample rate, and the source's
// quantisation step. The constants are the lengths at 44.1 kHz: at another
// rate each lasts as many milliseconds (the models' orders too, so they
// span the same stretch of music), within caps that bound the work and the
// memory at the highest rates.
struct DeclickScale {
  int segment = kDeclickSegmentFrames;
  int context = kDeclickContextFrames;
  int detectOrder = declick::kDetectOrder;
  int repairOrder = declick::kRepairOrder;
  int maxRepairOrder = declick::kMaxRepairOrder;
  int repairOrderStep = declick::kRepairOrderStep;
  int jointReach = declick::kJointReach;
  int jointContext = declick::kJointContext;
  int mergeGap = declick::kMergeGap;
  int marginBefore = declick::kMarginBefore;
  int marginAfter = declick::kMarginAfter;
  int maxClickWidth = declick::kMaxClickWidth;
  int bumpWidth = declick::kBumpWidth;
  int maxBumpWidth = declick::kMaxBumpWidth;
  int tailReach = declick::kTailReach;
  int tailFine = declick::kTailFine;
  int tailStep = declick::kTailStep;
  int maxRepair = declick::kMaxRepair;
  int attackWindow = declick::kAttackWindow;
  int scratchContext = declick::kScratchContext;
  int onsetBlock = declick::kOnsetBlock;
  int onsetFit = declick::kOnsetFit;
  int minPop = declick::kMinPop;
  int maxPop = declick::kMaxPop;
  int partnerWidth = declick::kPartnerWidth;
  int popPeak = declick::kPopPeak;
  int popFit = declick::kPopFit;
  int popQuiet = declick::kPopQuiet;
  int thumpLength = declick::kThumpLength;
  int thumpStep = declick::kThumpStep;
  int thumpFilter = declick::kThumpFilter;
  int thumpBefore = declick::kThumpBefore;
  int thumpAfter = declick::kThumpAfter;
  // Frames at this rate per frame at 44.1 kHz, capped as the lengths are:
  // what a price per sample is divided by to stay a price per millisecond.
  float timeScale = 1;
  // In 16-bit steps: 1 for 16-bit samples, 1/256 for 24-bit, 256 for
  // 8-bit, 0 for floats (no grid: each excerpt's own level sets the floor).
  float step = 1;
  int RepairOrders() const { return (maxRepairOrder - repairOrder) / repairOrderStep + 1; }
};
DeclickScale DeclickScaleFor(double sampleRate, float step);

// How a length tuned at 44.1 kHz follows the sample rate: lengths of time
// up to 192 kHz, the models' orders up to 96 kHz. Beyond, the music above
// 20 kHz is little more than noise, and longer models would cost far more
// than they gain.
struct RateScaling {
  double time = 1, order = 1;
  // base * by, rounded, and never below least.
  static int Scaled(int base, double by, int least);
};
RateScaling RateScalingFor(double sampleRate);

}  // namespace sonarel
