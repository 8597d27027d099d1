// What a program that runs repairs sets up for its memory once, at start.
#pragma once

namespace sonarel {

// Declick's analysis threads allocate as they repair, and glibc's defaults
// (an arena per thread, large blocks kept on the heap once freed) let a
// run's memory grow with a file's length through fragmentation. A few
// shared arenas, and large blocks given back to the system when freed, keep
// it nearly flat, at little cost in speed measured.
void KeepMemoryFlat();

}  // namespace sonarel
