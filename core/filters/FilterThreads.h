// The threads a filter pass hands its stretches to. A pass splits its slots
// into stretches, runs each one ahead from a guessed state on whichever
// thread is free, and corrects them in order on the calling thread.
#pragma once

#include <cstdint>

namespace sonarel {

// The most stretches one pass is split into.
constexpr int kMaxStretches = 64;

// How many threads a pass may use, the calling one included (at least 1).
int FilterThreadCount();

// Runs work(context, k) for every k in [0, count) on up to
// FilterThreadCount() threads, and inOrder(context, k) on the calling
// thread for k = 0, 1, ... as soon as work(context, k) has finished.
// Returns when all of them have. Nothing is allocated after the first call
// with a given thread count.
void RunStretches(int count, void* context, void (*work)(void*, int), void (*inOrder)(void*, int));

}  // namespace sonarel
