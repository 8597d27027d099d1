#include "FilterPass.h"

#include <cstdlib>

#include "DeclickPass.h"
#include "DecracklePass.h"
#include "Filters.h"

namespace sonarel {

int32_t RunFilterPass(RunState& run, TFilterKind Kind, int32_t ByteCount) {
  FilterState& f = run.filters;
  // No default: a new kind must be handled here.
  switch (Kind) {
    case fkLevel:
      return LevelFilterAt(f, f.PassSlots, 0, ByteCount);
    case fkSmart:
      return SmartFilterAt(f, f.PassSlots, 0, ByteCount);
    case fkDeclick:
      return RunDeclickPass(run, f.PassSlots, ByteCount);
    case fkDecrackle:
      return RunDecracklePass(run, f.PassSlots, ByteCount);
  }
  std::abort();  // not a filter kind
}

}  // namespace sonarel
