// What Declick's and Decrackle's streams share. The data is cut into
// segments counted from its first frame; one thread reads ahead into a
// bounded ring of frames, analysis threads claim the segments in order and
// analyse each from its excerpt (the segment with its context on either
// side, fewer at the ends of the data) and nothing else, and Take hands the
// results out in order. What a segment's analysis finds, and how Take uses
// it, is the stream's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "DeclickExcerpt.h"

namespace sonarel {

struct SegmentLayout {
  const char* name = "";  // begins the stream's messages
  int channels = 2;
  int64_t totalFrames = 0;
  int64_t segment = 1;
  int64_t context = 0;
  int64_t ringFrames = 0;  // at least two excerpts and readFrames
  int64_t readFrames = 0;  // the most frames one read asks for
  int threads = 0;         // analysis threads: 0 for one per processor
  // The ring keeps each frame until Take has had it, for a stream whose
  // Take writes the reader's values.
  bool keepUntilTaken = false;
};

struct SegmentCounts {
  int64_t repairs = 0;  // repairs that start in the frames taken
  int64_t samples = 0;  // samples whose value changed
};

// A segment's excerpt, for its analysis.
struct SegmentExcerpt {
  const float* frames;  // interleaved
  int channels;
  int n;          // frames in the excerpt
  int coreBegin;  // the segment's own frames [coreBegin, coreEnd)
  int coreEnd;
  int64_t origin;  // the excerpt's first frame in the data
};

// What a segment's analysis repaired there.
struct SegmentResult {
  std::vector<SampleChange> changes;  // in ascending order of sample
  std::vector<int64_t> starts;        // where each repair starts
};

class SegmentStream {
 public:
  // Frame index from the start of the data, destination, count -> frames
  // read (fewer than asked only at the end of the data). It may throw; the
  // exception comes back out of Take.
  using FloatReader = std::function<int64_t(int64_t firstFrame, float* frames, int64_t count)>;
  // Analyses an excerpt. Each analysis thread makes its own on that thread,
  // so that its workspace is its own.
  using Analyse = std::function<void(const SegmentExcerpt&, SegmentResult& out)>;
  using NewAnalyse = std::function<Analyse()>;

  // Starts reading and analysing at once: one reading thread and
  // layout.threads analysis threads, at most one a segment.
  SegmentStream(const SegmentLayout& layout, FloatReader read, NewAnalyse analyse);
  // Stops and joins its threads at once, whether or not every frame was taken.
  ~SegmentStream();
  SegmentStream(const SegmentStream&) = delete;
  SegmentStream& operator=(const SegmentStream&) = delete;

  // Overwrites `count` frames from `firstFrame` with their repaired values:
  // only the samples that change, which needs `frames` to hold them as the
  // reader delivers them, or with keepUntilTaken every sample, the reader's
  // value or its repair. Calls come in ascending, contiguous order from
  // frame 0; each blocks until its frames are ready. Throws what the reader
  // or an analysis threw, and std::logic_error for frames out of order or
  // past the end. The 16-bit form is for sources whose floats are whole
  // 16-bit values.
  void Take(int64_t firstFrame, int16_t* frames, int64_t count);
  void Take(int64_t firstFrame, float* frames, int64_t count);

  // Repairs and changed samples in the frames taken so far, as a stream's
  // own counts: {repairs, samples}.
  SegmentCounts Totals() const;
  template <typename Counts>
  Counts TotalsAs() const {
    const SegmentCounts n = Totals();
    return {n.repairs, n.samples};
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  template <typename Sample>
  void TakeInto(int64_t firstFrame, Sample* frames, int64_t count);
};

// The NewAnalyse of a stream whose analysis, repair(excerpt, workspace,
// repairs), fills repairs of its own type: `changes` and, at `starts`, where
// each repair starts. Each thread keeps its workspace and repairs, whose
// vectors trade places with the result slot's.
template <typename Workspace, typename Repairs, typename Repair>
SegmentStream::NewAnalyse AnalyseInto(Repair repair, std::vector<int64_t> Repairs::*starts) {
  return [repair, starts] {
    return [repair, starts, w = Workspace(), r = Repairs()](const SegmentExcerpt& x,
                                                            SegmentResult& out) mutable {
      repair(x, w, r);
      out.changes.swap(r.changes);
      out.starts.swap(r.*starts);
    };
  };
}

}  // namespace sonarel
