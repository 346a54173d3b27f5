// What every constant-time check under valgrind memcheck shares: marking
// bytes as secret (undefined) or public (defined) again, and the leak
// control that shows the marking really reaches the checker.
#pragma once

#include <valgrind/memcheck.h>

#include <cstdint>

#define SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#define PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))

// A deliberate secret-dependent branch and table index: memcheck must report
// both. Returns 0 when run outside valgrind.
inline int ct_leak_control() {
  static const uint8_t table[256] = {1};
  uint8_t k[32] = {3};
  SECRET(k, 32);
  int r = table[k[1]];
  if (k[0] & 1) r += 2;
  return r == 3 ? 0 : 1;
}
