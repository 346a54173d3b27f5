/*
 * Asks the processor through CPUID which instruction set extensions it has and stores the answers
 * as 0 or 1 flags. Leaf 0 comes first because it gives the highest leaf that may be queried; flags
 * whose leaf is out of reach stay 0.
 */
#include "kolm/platform.h"

#include <cpuid.h>

kolm_cpu_features_t kolm_cpu = {};

namespace {

void cpuid(unsigned leaf, unsigned sub, unsigned r[4]) {
  __cpuid_count(leaf, sub, r[0], r[1], r[2], r[3]);
}

// XGETBV(0) without requiring the compiler to target XSAVE; only executed
// after CPUID reported OSXSAVE.
uint64_t xgetbv0() {
  uint32_t lo, hi;
  __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

}  // namespace

void kolm_detect_cpu(kolm_cpu_features_t* f) {
  *f = kolm_cpu_features_t{};
  unsigned r[4];
  cpuid(0, 0, r);
  const int max_leaf = static_cast<int>(r[0]);
  if (max_leaf <= 0) return;

  cpuid(1, 0, r);
  const unsigned ecx = r[2];
  f->has_aesni = (ecx >> 25) & 1;
  f->has_pclmul = (ecx >> 1) & 1;
  f->has_sse41 = (ecx >> 19) & 1;
  if (((ecx >> 28) & 1) && ((ecx >> 27) & 1)) {
    // XCR0 bits 1 and 2 say that the system saves the XMM and YMM registers; both are needed
    // before AVX code may run.
    if ((xgetbv0() & 0x6) == 0x6) f->has_avx = 1;
  }
  if (max_leaf >= 7) {
    cpuid(7, 0, r);
    const unsigned ebx = r[1];
    // Builds on has_avx, so leaf 1 must be handled first.
    f->has_avx2 = (f->has_avx && ((ebx >> 5) & 1)) ? 1 : 0;
    f->has_shani = (ebx >> 29) & 1;
  }
}
