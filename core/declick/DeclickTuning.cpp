/*
 * Derives the declicker's settings from two independent inputs: the strength gives the detection
 * thresholds, the sample rate gives the lengths in frames and the model orders. The scale starts
 * from its defaults, which serve 44.1 kHz as they are, and for other rates is rebuilt from the
 * base constants with two capped ratios, each result rounded and held above a floor. Nothing is
 * kept between calls, so equal inputs give equal settings.
 */
#include "DeclickTuning.h"

#include <algorithm>
#include <cmath>

namespace sonarel {

DeclickTuning DeclickTuningFor(int strength) {
  const double s = std::clamp(strength, kDeclickMinStrength, kDeclickMaxStrength);
  // From 1 to 100 the threshold falls geometrically from 40 to 4.
  const double u = (s - 1) / 99.0;
  DeclickTuning t;
  // Strength 34 gives u = 1/3 and a threshold of about 18.6; the joint, bump and bump joint
  // thresholds follow it at 0.7, 0.6 and 0.42 times, about 13.0, 11.1 and 7.8.
  t.threshold = static_cast<float>(40.0 * std::pow(0.1, u));
  t.jointThreshold = 0.7f * t.threshold;
  t.accept = 4.0f;
  t.tailPrice = 0.06f;
  t.bumpThreshold = 0.6f * t.threshold;
  t.bumpAccept = 4.0f;
  t.bumpBenefit = 30.0f;
  t.bumpJointThreshold = 0.7f * t.bumpThreshold;
  return t;
}

int RateScaling::Scaled(int base, double by, int least) {
  return std::max(least, static_cast<int>(std::lround(base * by)));
}

RateScaling RateScalingFor(double sampleRate) {
  const double r = sampleRate > 0 ? sampleRate / 44100.0 : 1.0;
  // Lengths stop growing at 192 kHz and orders at 96 kHz, which bounds the matrices whose size
  // goes with the square of the order.
  return {std::min(r, 192000.0 / 44100.0), std::min(r, 96000.0 / 44100.0)};
}

DeclickScale DeclickScaleFor(double sampleRate, float step) {
  DeclickScale s;
  s.step = step > 0 ? step : 0;
  if (sampleRate <= 0 || sampleRate == 44100) return s;
  const auto [time, order] = RateScalingFor(sampleRate);
  const auto scaled = RateScaling::Scaled;
  s.timeScale = static_cast<float>(time);
  s.segment = scaled(kDeclickSegmentFrames, time, 512);
  s.context = scaled(kDeclickContextFrames, time, 128);
  s.detectOrder = scaled(declick::kDetectOrder, order, 8);
  s.repairOrder = scaled(declick::kRepairOrder, order, 24);
  s.repairOrderStep = std::max(1, s.repairOrder / 2);
  // The largest order is a whole number of steps above the first, the nearest to the scaled one:
  // from 24 in steps of 12, a target of 50 gives (26 + 6) / 12 = 2 steps, so 48.
  const int widest = static_cast<int>(std::lround(declick::kMaxRepairOrder * order));
  s.maxRepairOrder = s.repairOrder + std::max(0, (widest - s.repairOrder + s.repairOrderStep / 2) /
                                                     s.repairOrderStep) *
                                         s.repairOrderStep;
  s.jointReach = scaled(declick::kJointReach, order, 2);
  s.jointContext = scaled(declick::kJointContext, order, 256);
  s.mergeGap = scaled(declick::kMergeGap, time, 2);
  s.marginBefore = scaled(declick::kMarginBefore, time, 1);
  s.marginAfter = scaled(declick::kMarginAfter, time, 1);
  s.maxClickWidth = scaled(declick::kMaxClickWidth, time, 16);
  s.bumpWidth = scaled(declick::kBumpWidth, time, 3);
  s.maxBumpWidth = scaled(declick::kMaxBumpWidth, time, 8);
  s.tailReach = scaled(declick::kTailReach, time, 8);
  s.tailFine = scaled(declick::kTailFine, time, 4);
  s.tailStep = scaled(declick::kTailStep, time, 1);
  s.maxRepair = scaled(declick::kMaxRepair, time, 16);
  s.attackWindow = scaled(declick::kAttackWindow, time, 64);
  s.scratchContext = scaled(declick::kScratchContext, time, 1024);
  s.onsetBlock = scaled(declick::kOnsetBlock, time, 128);
  s.onsetFit = scaled(declick::kOnsetFit, time, 256);
  s.minPop = scaled(declick::kMinPop, time, 4);
  s.maxPop = scaled(declick::kMaxPop, time, 32);
  s.partnerWidth = scaled(declick::kPartnerWidth, time, 8);
  s.popPeak = scaled(declick::kPopPeak, time, 4);
  s.popFit = scaled(declick::kPopFit, time, 512);
  s.popQuiet = scaled(declick::kPopQuiet, time, 256);
  s.thumpStep = scaled(declick::kThumpStep, time, 4);
  // Whole multiples of the step, so FitThump's divisions by it leave no remainder and its low band
  // has equally many samples at every rate.
  s.thumpLength = s.thumpStep * (declick::kThumpLength / declick::kThumpStep);
  s.thumpFilter = scaled(declick::kThumpFilter, time, 32);
  s.thumpBefore = s.thumpStep * (declick::kThumpBefore / declick::kThumpStep);
  s.thumpAfter = s.thumpStep * (declick::kThumpAfter / declick::kThumpStep);
  return s;
}

}  // namespace sonarel
