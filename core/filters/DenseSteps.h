// The branch-free steps of the dense passes, shared by the stretches and
// the vector lanes.
#pragma once

#include <algorithm>
#include <cstdint>

namespace sonarel::detail {

// A threshold test as one unsigned comparison, so that the dense loops
// need no branch: |x - y| > t exactly when x + add - y > limit as unsigned
// 32-bit values, for every x and y of 16 bits. The dense loops never see a
// threshold of 65535 or more.
struct Over {
  uint32_t add, limit;
  explicit Over(int32_t t)
      : add(t < 0 ? 65536u : uint32_t(t)), limit(t < 0 ? 0u : 2 * uint32_t(t)) {}
};

// ifOver when d > limit, else otherwise. The choice is as likely as not on
// dense data, where a branch would be mispredicted every other slot, so it
// is a conditional move (which the compiler would not promise).
inline int32_t PickIfAbove(uint32_t d, uint32_t limit, int32_t ifOver, int32_t otherwise) {
#if defined(__x86_64__)
  asm("cmpl %[limit], %[d]\n\tcmova %[ifOver], %[r]"
      : [r] "+r"(otherwise)
      : [d] "r"(d), [limit] "r"(limit), [ifOver] "r"(ifOver)
      : "cc");
  return otherwise;
#else
  return d > limit ? ifOver : otherwise;
#endif
}

// One hold step on sign-extended values: the hold if x lies beyond the
// threshold of it, else x. The bias is added to x first, off the chain of
// holds.
inline int32_t HoldStep(int32_t x, int32_t h, Over over) {
  return PickIfAbove((uint32_t(x) + over.add) - uint32_t(h), over.limit, h, x);
}

// One smart decision on values: the slot's own s, its neighbours as they
// stand when it is examined.
inline int32_t SmartValue(int32_t fb, int32_t nb, int32_t s, int32_t na, int32_t fa, Over over) {
  const int32_t p = static_cast<int16_t>((4 * nb + 4 * na - fb - fa) / 6);
  // The three tests hold together exactly when the smallest of the three
  // biased differences lies above the limit.
  const uint32_t sAdd = uint32_t(s) + over.add;
  const uint32_t d =
      std::min({uint32_t(p) + over.add - uint32_t(s), sAdd - uint32_t(nb), sAdd - uint32_t(na)});
  return PickIfAbove(d, over.limit, p, s);
}

// Runs the smart decisions over [m, hi) from the four values before m, the
// values read from input and written to b. With correct, stops where four
// values in a row agree with what b holds: from there on the run agrees.
template <bool correct>
void SmartRun(int16_t* b, const int16_t* input, int32_t m, int32_t hi, int32_t w0, int32_t w1,
              int32_t w2, int32_t w3, Over t) {
  for (int agree = 0; m < hi; ++m) {
    const int32_t v = SmartValue(w0, w2, input[m], input[m + 2], input[m + 4], t);
    w0 = w1;
    w1 = w2;
    w2 = w3;
    w3 = v;
    if constexpr (correct) {
      if (v == b[m]) {
        if (++agree == 4) break;
        continue;
      }
      agree = 0;
    }
    b[m] = int16_t(v);
  }
}

// Runs the B chain over [lo, hi) and the A chain over [lo, aTo) again from
// the true holds (the values in the slots before lo), until each meets what
// was run ahead from a guess; the A chain only once the B chain's
// corrections lie behind it. endB and endA change only if a chain had to be
// run to its end.
void CorrectChains(int16_t* b, const int16_t* input, int16_t* afterB, int32_t lo, int32_t hi,
                   int32_t aTo, Over t, int16_t& endB, int16_t& endA);

}  // namespace sonarel::detail
