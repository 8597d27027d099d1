// What a program that runs repairs sets up for its memory once, at start.
#pragma once

namespace sonarel {

// Declick's analysis threads allocate as they repair; glibc's default of an
// arena per thread lets a run's memory grow with a file's length, a few
// shared arenas keep it flat, at no cost in speed measured.
void LimitMallocArenas();

}  // namespace sonarel
