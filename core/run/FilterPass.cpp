#include "FilterPass.h"

#include <cstdlib>

#include "DeclickPass.h"
#include "WavFix.h"

namespace sonarel {

int32_t RunFilterPass(TFilterKind Kind, int32_t ByteCount) {
  // No default: a new kind must be handled here.
  switch (Kind) {
    case fkLevel: return LevelFilterAt(PassSlots, 0, ByteCount);
    case fkSmart: return SmartFilterAt(PassSlots, 0, ByteCount);
    case fkDeclick: return RunDeclickPass(PassSlots, ByteCount);
  }
  std::abort();  // not a filter kind
}

}  // namespace sonarel
